// The pieces of a simulated site for the browser tests: the controller
// simulator, the central-server stand-in and the collector, each a real
// child process from the build tree, and headless Chromium driven through
// playwright-core.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const BINARY_DIR = process.env.SC_BINARY_DIR;
if (!BINARY_DIR) throw new Error("SC_BINARY_DIR must name the build folder");
export const ARTIFACT_DIR = process.env.SC_ARTIFACT_DIR || join(BINARY_DIR, "test-artifacts", "browser");
export const CHROMIUM = process.env.SC_CHROMIUM || "/usr/bin/chromium";

// Every wait is bounded: long enough for a loaded machine, short enough to
// fail a hung test with a message.
export const WAIT_MS = 20000;

export async function waitFor(condition, what, bound = WAIT_MS) {
  const deadline = Date.now() + bound;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await condition();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// A child process whose standard output is read line by line.
class Child {
  constructor(command, args, env = {}) {
    this.command = command;
    this.proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
    this.lines = [];
    this.stderr = "";
    this.waiters = [];
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      this.lines.push(line);
      for (const w of this.waiters.splice(0)) w();
    });
    this.proc.stderr.on("data", (d) => (this.stderr += d.toString()));
  }

  async line(predicate, what) {
    return waitFor(() => this.lines.find(predicate), `${this.command}: ${what}; stderr: ${this.stderr}`);
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), WAIT_MS);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Three simulated controllers of the demo site, on free ports.
export async function startSimulator() {
  const spec = [
    { transport: "modbus_tcp", profile: "deif_agc150_1_38_y", variant: "GEN", unit_id: 1 },
    { transport: "rtu_over_tcp", profile: "deif_agc150_1_37_site", variant: "GEN", unit_id: 2 },
    { transport: "modbus_tcp", profile: "deif_agc150_1_17_1_core", variant: "GEN", unit_id: 3 },
  ];
  const child = new Child(join(BINARY_DIR, "tools", "modbus-sim"), ["--json", JSON.stringify(spec), "--wait-stdin"]);
  await child.line((l) => l === "ready", "ready");
  child.controllers = child.lines.filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));
  return child;
}

// The assignment of one simulated controller, as the central server sends it.
export function assignmentFor(controller, index, interval) {
  const firmware = { deif_agc150_1_38_y: "1.38.0", deif_agc150_1_37_site: "1.37.0", deif_agc150_1_17_1_core: "1.17.1" };
  const names = ["Genset 1 (AGC 150 1.38, Modbus TCP)", "Genset 2 (AGC 150 1.37, RTU over TCP)", "Genset 3 (AGC 150 1.17.1, Modbus TCP)"];
  return {
    collector_id: `genset-${index + 1}`,
    name: names[index],
    config_revision: 1,
    poll_interval_seconds: interval,
    archived: false,
    settings: {
      gateway_id: "gw-1",
      channel: `ch-${index + 1}`,
      host: "127.0.0.1",
      port: controller.port,
      transport: controller.transport,
      unit_id: controller.unit_id,
      profile: controller.profile,
      firmware: firmware[controller.profile],
      variant: "GEN",
      engineering_units: "metric",
      commissioned: true,
      device_id: `device-${index + 1}`,
    },
  };
}

export class StandIn {
  static async start(stateDir) {
    const s = new StandIn();
    s.child = new Child(join(BINARY_DIR, "tools", "central-stand-in"), ["--state-dir", stateDir, "--http", "off", "--wait-stdin"]);
    const ready = await s.child.line((l) => l.startsWith("ready "), "ready");
    const fields = Object.fromEntries(ready.split(" ").slice(1).map((f) => f.split("=")));
    s.origin = `https://${fields.https}`;
    s.admin = `http://${fields.admin}/admin`;
    s.ca = fields.ca;
    return s;
  }

  async call(method, path, body) {
    const res = await fetch(this.admin + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`stand-in ${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : {};
  }

  async code(siteCollectorID) {
    return (await this.call("POST", "/codes", siteCollectorID ? { site_collector_id: siteCollectorID } : {})).code;
  }

  async received(kind) {
    return (await this.call("GET", `/received?kind=${kind}`)).items;
  }

  stop() {
    return this.child.stop();
  }
}

export class Collector {
  static async start(dataDir, standIn) {
    const c = new Collector();
    const port = await freePort();
    c.listen = `127.0.0.1:${port}`;
    c.url = `http://${c.listen}/`;
    c.child = new Child(join(BINARY_DIR, "src", "site-collector"), ["run", "-data-dir", dataDir, "-listen", c.listen], {
      SITE_COLLECTOR_EXTRA_ROOTS: standIn.ca,
    });
    await waitFor(async () => (await fetch(`http://${c.listen}/healthz`)).status === 200, `the collector's health probe; stderr: ${c.child.stderr}`);
    return c;
  }

  stop() {
    return this.child.stop();
  }
}

// Headless Chromium from the system, in a profile of its own that is
// removed afterwards. Records console errors, page errors and content
// security policy violations of every page.
export async function startBrowser() {
  const profile = tempDir("sc-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 900 },
  });
  const problems = [];
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const watch = (page) => {
    page.on("console", (msg) => {
      if (msg.type() === "error" || msg.type() === "warning") problems.push(`console ${msg.type()}: ${msg.text()}`);
    });
    page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  };
  context.pages().forEach(watch);
  context.on("page", watch);
  return {
    context,
    problems,
    async cspViolations(page) {
      return page.evaluate(() => window.__cspViolations || []);
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function artifactPath(name) {
  const dir = join(ARTIFACT_DIR, "screenshots");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}
