// The two pages of the simulated site in headless Chromium while the site
// runs: the stand-in's page (what the central side received, its plot and
// its controls) and the collector's setup page. Screenshots of both are
// kept as test artefacts.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";

import { BINARY_DIR, Collector, artifactPath, freePort, startBrowser, tempDir, waitFor } from "./harness.mjs";

const CONTROLLERS = [
  { transport: "modbus_tcp", profile: "deif_agc150_1_38_y", unit_id: 1, alarms: "cycling", alarm_period_seconds: 8 },
  { transport: "rtu_over_tcp", profile: "deif_agc150_1_37_site", unit_id: 2, alarms: "steady" },
  { transport: "modbus_tcp", profile: "deif_agc150_1_17_1_core", unit_id: 3, alarms: "none" },
];
const FIRMWARE = { deif_agc150_1_38_y: "1.38.0", deif_agc150_1_37_site: "1.37.0", deif_agc150_1_17_1_core: "1.17.1" };

function assignment(id, name, port, c, extra = {}) {
  return {
    collector_id: id,
    name,
    config_revision: 1,
    poll_interval_seconds: 1,
    archived: false,
    settings: {
      gateway_id: "gw-1", channel: `ch-${id}`, host: "127.0.0.1", port, transport: c.transport, unit_id: c.unit_id,
      profile: c.profile, firmware: FIRMWARE[c.profile], variant: "GEN", engineering_units: "metric",
      commissioned: true, device_id: `device-${id}`, ...extra,
    },
  };
}

// A program of the build that prints a "ready" line, then serves until its
// standard input closes.
function serve(program, args) {
  const proc = spawn(join(BINARY_DIR, "tools", program), [...args, "--wait-stdin"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  createInterface({ input: proc.stdout }).on("line", (l) => lines.push(l));
  const exited = new Promise((resolve) => proc.on("exit", resolve));
  return {
    lines,
    ready: () => waitFor(() => lines.find((l) => l.startsWith("ready")), `${program} ready`),
    stop: async () => {
      proc.stdin.end();
      await exited;
    },
  };
}

describe("pages of the simulated site", () => {
  const site = {};

  before(async () => {
    site.dir = tempDir("sc-demo-pages-");
    site.sim = serve("modbus-sim", ["--json", JSON.stringify(CONTROLLERS)]);
    await site.sim.ready();
    const ports = site.sim.lines.filter((l) => l.startsWith("{")).map((l) => JSON.parse(l).port);
    site.standIn = serve("central-stand-in", ["--state-dir", join(site.dir, "central"), "--http", "off"]);
    const fields = Object.fromEntries((await site.standIn.ready()).split(" ").slice(1).map((f) => f.split("=")));
    site.page = `http://${fields.admin}/`;
    site.admin = `http://${fields.admin}/admin`;
    const call = async (method, path, body) => {
      const res = await fetch(site.admin + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      assert.equal(res.status, 200, `${method} ${path}`);
      return res.json();
    };
    site.call = call;
    const nobody = await freePort();
    await call("PUT", "/site", {
      assignments: [
        assignment("genset-1", "Genset 1 (AGC 150 1.38, alarm comes and goes)", ports[0], CONTROLLERS[0]),
        assignment("genset-2", "Genset 2 (AGC 150 1.37, RTU over TCP)", ports[1], CONTROLLERS[1]),
        assignment("genset-3", "Genset 3 (AGC 150 1.17.1)", ports[2], CONTROLLERS[2]),
        assignment("genset-4", "Genset 4 (not commissioned)", ports[2], CONTROLLERS[2], { commissioned: false }),
        assignment("genset-5", "Genset 5 (unreachable)", nobody, CONTROLLERS[0]),
      ],
    });
    const code = (await call("POST", "/codes", {})).code;
    const codeFile = join(site.dir, "code");
    writeFileSync(codeFile, code, { mode: 0o600 });
    const data = join(site.dir, "collector");
    execFileSync(join(BINARY_DIR, "src", "site-collector"),
      ["enroll", "-server", `https://${fields.https}`, "-code-file", codeFile, "-name", "Demo site", "-data-dir", data],
      { env: { ...process.env, SITE_COLLECTOR_EXTRA_ROOTS: fields.ca } });
    site.collector = await Collector.start(data, { ca: fields.ca });
    site.browser = await startBrowser();
  });

  after(async () => {
    await site.browser?.close();
    await site.collector?.stop();
    await site.standIn?.stop();
    await site.sim?.stop();
    if (site.dir) rmSync(site.dir, { recursive: true, force: true });
  });

  test("the stand-in's page shows what arrived, plots it, and its controls act", async () => {
    // Enough readings for a plot, and a heartbeat.
    await waitFor(async () => {
      const o = await (await fetch(`${site.admin}/overview`)).json();
      return o.heartbeat_count > 0 && ["genset-1", "genset-2", "genset-3"].every((id) => o.series[id]?.length >= 8);
    }, "readings of every controller and a heartbeat", 60000);

    const page = await site.browser.context.newPage();
    await page.goto(site.page);
    const latest = page.locator("#latest tbody tr");
    await waitFor(async () => (await latest.count()) === 5, "a row per device");
    const text = await page.locator("#latest").innerText();
    assert.match(text, /genset-2.*DEIF alarm address 16240/s);
    assert.match(text, /genset-4.*not_commissioned/s);
    assert.match(text, /genset-5.*read_failed/s);
    assert.match(await page.locator("#heartbeat").innerText(), /running|degraded/);
    assert.equal(await page.locator("#plots svg polyline").count(), 3);

    // Refused batches appear in their table; an outage shows its banner.
    await page.locator("#batches input[name=count]").fill("2");
    await page.locator("#batches button[name=refuse]").click();
    await waitFor(async () => (await page.locator("#refused").innerText()).includes("refused by the operator"),
      "the refused batches listed", 30000);
    await page.locator("#down input[name=seconds]").fill("5");
    await page.locator("#down button").click();
    await waitFor(async () => page.locator("#banner").isVisible(), "the outage banner");
    await page.screenshot({ path: artifactPath("stand-in-page.png"), fullPage: true });

    await page.locator("#metric").selectOption("alarms");
    await page.screenshot({ path: artifactPath("stand-in-page-alarms.png"), fullPage: false });

    // The page's control route is not for other origins.
    const foreign = await fetch(`${site.admin}/control`, {
      method: "POST", headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ action: "revoke" }),
    });
    assert.equal(foreign.status, 415);
    const state = await site.call("GET", "/state");
    assert.ok(state.collectors.every((c) => !c.revoked));
  });

  test("the setup page during the demo", async () => {
    const page = await site.browser.context.newPage();
    await page.goto(site.collector.url);
    await waitFor(async () => (await page.locator("body").innerText()).includes("genset-5") ||
      (await page.locator("body").innerText()).includes("Genset 5"), "the generators listed");
    await page.screenshot({ path: artifactPath("setup-page-demo.png"), fullPage: true });
  });

  test("no console errors and no CSP violations", async () => {
    const problems = [...site.browser.problems];
    for (const page of site.browser.context.pages())
      problems.push(...(await site.browser.cspViolations(page)).map((v) => `CSP violation: ${v}`));
    assert.deepEqual(problems, []);
  });
});
