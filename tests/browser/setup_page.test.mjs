// The setup page in headless Chromium against a real collector process,
// paired with the central-server stand-in and reading the controller
// simulator. The tests run in order on one site: pairing first, renewal
// after a revoked credential last.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { rmSync } from "node:fs";
import { createServer } from "node:http";

import {
  Collector,
  StandIn,
  artifactPath,
  assignmentFor,
  startBrowser,
  startSimulator,
  tempDir,
  waitFor,
} from "./harness.mjs";

const site = {};

before(async () => {
  site.dir = tempDir("sc-browser-site-");
  site.simulator = await startSimulator();
  site.standIn = await StandIn.start(join(site.dir, "central"));
  await site.standIn.call("PUT", "/site", {
    assignments: site.simulator.controllers.map((c, i) => assignmentFor(c, i, 5)),
    capabilities: ["site-polling-v1", "collector-statistics-v1"],
    fast_polling_available: false,
    poll_interval_seconds: 5,
  });
  site.collector = await Collector.start(join(site.dir, "collector"), site.standIn);
  site.browser = await startBrowser();
  site.page = await site.browser.context.newPage();
});

after(async () => {
  // Whatever happened, every page kept to the content security policy and
  // logged no error.
  const problems = [...(site.browser?.problems || [])];
  // A status read still passing through a shaping route when the browser
  // closes would fail after the tests have ended.
  for (const page of site.browser?.context.pages() || []) await page.unrouteAll({ behavior: "ignoreErrors" });
  for (const page of site.browser?.context.pages() || []) problems.push(...(await site.browser.cspViolations(page)).map((v) => `CSP violation: ${v}`));
  await site.browser?.close();
  // The collector stops cleanly on SIGTERM; a sanitizer report would show
  // here as a failing exit and text on its standard error.
  const stopped = await site.collector?.stop();
  if (stopped) problems.push(...(stopped.code === 0 ? [] : [`collector exit ${stopped.code} ${stopped.signal}`]));
  if (site.collector?.child.stderr) problems.push(`collector stderr: ${site.collector.child.stderr}`);
  await site.standIn?.stop();
  site.simulator?.child?.proc.stdin.end();
  await site.simulator?.stop();
  if (site.dir) rmSync(site.dir, { recursive: true, force: true });
  assert.deepEqual(problems, [], "no console errors and no CSP violations");
});

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

// Routes "/status" of `page` through `change`, which edits the collector's
// real answer; `null` gives the real answer again. Returns once two answers
// have gone out in the new shape: status reads never overlap, so from then
// on the page sees nothing older.
const shapes = new WeakMap();
async function shapeStatus(page, change) {
  let shaping = shapes.get(page);
  if (!shaping) {
    shaping = { change: null, served: 0 };
    shapes.set(page, shaping);
    await page.route("**/status", async (route) => {
      const change = shaping.change;
      const response = await route.fetch();
      const status = await response.json();
      if (change) change(status);
      await route.fulfill({ response, body: JSON.stringify(status) + "\n" });
      if (change === shaping.change) shaping.served++;
    });
  }
  shaping.change = change;
  shaping.served = 0;
  await waitFor(() => shaping.served >= 2, "two answers in the new shape");
}

describe("setup page", () => {
  test("pairing through the form hides the pairing panel", async () => {
    const page = site.page;
    await page.goto(site.collector.url);
    await waitFor(async () => (await text(page, "#health-title")) === "Awaiting enrollment", "the first status");
    assert.equal(await text(page, "#health-badge"), "Not paired");
    assert.equal(await page.locator("#pairing-panel").isVisible(), true);
    assert.equal(await text(page, "#pairing-title"), "Connect this installation");
    assert.equal(await page.title(), "Korval Dev Site Collector");

    // The link to the central server's workspace follows the server field.
    await page.fill("#enroll-server", "http://127.0.0.1:1");
    assert.equal(await page.locator("#workspace-link").isVisible(), false, "no link for plain HTTP");
    await page.fill("#enroll-server", site.standIn.origin);
    assert.equal(await page.locator("#workspace-link").getAttribute("href"), site.standIn.origin + "/workspace");

    await page.fill("#enroll-name", "Browser test site");
    await page.fill("#enroll-code", await site.standIn.code());
    await page.click("#code-toggle");
    assert.equal(await page.locator("#enroll-code").getAttribute("type"), "text");
    assert.equal(await page.locator("#code-toggle").getAttribute("aria-pressed"), "true");
    assert.equal(await page.locator("#code-toggle").getAttribute("aria-label"), "Hide enrollment code");
    await page.click("#enroll-submit");

    await waitFor(
      async () => (await text(page, "#enroll-message")) === "Installation enrolled and central configuration downloaded.",
      "the enrollment message"
    );
    await waitFor(async () => !(await page.locator("#pairing-panel").isVisible()), "the pairing panel to hide");
    assert.equal(await page.locator("#enroll-code").inputValue(), "", "the code is cleared");
    assert.equal(await text(page, "#figure-server"), site.standIn.origin);
  });

  test("assigned generators are read from the simulator", async () => {
    const page = site.page;
    await waitFor(async () => (await text(page, "#generators-badge")) === "3 generators", "three generators");
    await waitFor(
      async () => (await page.locator("#generator-rows .badge.success", { hasText: "Complete" }).count()) === 3,
      "three complete acquisitions"
    );
    const first = page.locator("#generator-rows tr").first();
    assert.match(await first.locator("td").nth(0).textContent(), /Genset 1/);
    assert.equal((await first.locator("td").nth(1).textContent()).trim(), "gw-1 / ch-1");
    assert.doesNotMatch(await first.locator("td").nth(4).textContent(), /Not acquired/);
    // The scroll region of the table is focusable and labelled.
    assert.equal(await page.locator("#generators-scroll").getAttribute("tabindex"), "0");
    assert.equal(await page.locator("#generators-scroll").getAttribute("aria-label"), "Assigned generators");
  });

  test("at 480 px each assigned generator is a card of labelled lines that stays a table for screen readers", async () => {
    const page = site.page;
    // The geometry of the generators table: per row, the box of each cell
    // and the label the style sheet draws before it.
    const layout = () =>
      page.locator("#generators-scroll").evaluate((region) => ({
        overflow: region.scrollWidth - region.clientWidth,
        rows: Array.from(region.querySelectorAll("#generator-rows tr"), (tr) => ({
          height: tr.getBoundingClientRect().height,
          cells: Array.from(tr.cells, (td) => {
            const box = td.getBoundingClientRect();
            const before = getComputedStyle(td, "::before").content;
            return { top: box.top, bottom: box.bottom, width: box.width, label: before };
          }),
        })),
        headerDrawn: region.querySelector("thead").getBoundingClientRect().height > 1,
      }));
    const headers = ["Generator", "Channel", "Configuration revision", "Collection", "Last acquired"];

    await page.setViewportSize({ width: 1280, height: 900 });
    const wide = await layout();
    assert.equal(wide.headerDrawn, true);
    for (const row of wide.rows) {
      assert.equal(new Set(row.cells.map((c) => c.top)).size, 1, "one line of columns at desktop width");
      assert.ok(row.cells.every((c) => c.label === "none"), "no drawn labels at desktop width");
    }

    await page.setViewportSize({ width: 480, height: 900 });
    const narrow = await layout();
    assert.equal(narrow.rows.length, 3);
    assert.ok(narrow.overflow <= 0, `the cards fit the width (overflow ${narrow.overflow} px)`);
    assert.equal(narrow.headerDrawn, false, "the header row is not drawn");
    for (const row of narrow.rows) {
      for (let i = 1; i < row.cells.length; i++) {
        assert.ok(row.cells[i].top >= row.cells[i - 1].bottom - 0.5, `cell ${i} stacks below cell ${i - 1}`);
        assert.match(row.cells[i].label, new RegExp(`^"${headers[i]}"`), `cell ${i} is labelled`);
      }
      const full = row.cells[0].width;
      assert.ok(row.cells.every((c) => Math.abs(c.width - full) < 1), "every line spans the card");
      assert.ok(row.height < 240, `a compact card (${row.height} px)`);
    }

    // What a screen reader is given: Chromium's accessibility tree still
    // holds the table, its column headers and one row of five cells per
    // generator.
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    await cdp.detach();
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const under = (node, role, out = []) => {
      for (const id of node.childIds || []) {
        const child = byId.get(id);
        if (!child) continue;
        if (child.role?.value === role && !child.ignored) out.push(child);
        under(child, role, out);
      }
      return out;
    };
    const tables = nodes.filter((n) => n.role?.value === "table" && !n.ignored);
    const generators = tables.find((t) => under(t, "columnheader").some((h) => h.name?.value === "Last acquired"));
    assert.ok(generators, "the generators table is a table for assistive technology");
    assert.deepEqual(under(generators, "columnheader").map((h) => h.name?.value), headers);
    const rows = under(generators, "row");
    assert.equal(rows.length, 4, "a header row and three generator rows");
    for (const row of rows.slice(1)) assert.equal(under(row, "cell").length, 5);
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test("the health panel rows follow the status", async () => {
    const page = site.page;
    // Three records queued, none retained, no error, a verified clock.
    await shapeStatus(page, (s) => {
      s.queue.depth = 3;
      s.queue.quarantined = 0;
      delete s.queue.quarantine_error;
      delete s.last_error;
      s.clock_synchronized = true;
      s.clock.synchronized = true;
      s.clock.reason = "verified";
    });
    await waitFor(async () => (await text(page, "#health-title")) === "Upload backlog", "Upload backlog");
    assert.equal(await text(page, "#health-badge"), "Automatic checks active");
    assert.equal(await page.locator("#health-badge").getAttribute("class"), "badge warning");
    assert.equal(await text(page, "#figure-queue"), "3 records");
    assert.equal(await text(page, "#figure-retained"), "0");
    assert.equal(await text(page, "#figure-clock"), "Verified");
    assert.equal(await page.locator("#retry-button").isVisible(), false, "no retry button at 0 retained records");

    await shapeStatus(page, (s) => {
      s.queue.depth = 5;
      s.queue.quarantined = 2;
      delete s.last_error;
      s.clock_synchronized = true;
    });
    await waitFor(async () => (await text(page, "#health-title")) === "Rejected records retained", "retained records");
    assert.equal(await page.locator("#retry-button").isVisible(), true);

    await shapeStatus(page, (s) => {
      s.queue.depth = 0;
      s.queue.quarantined = 0;
      delete s.last_error;
      s.clock_synchronized = true;
    });
    await waitFor(async () => (await text(page, "#health-title")) === "Connected installation", "connected");
    assert.equal(await page.locator("#health-badge").getAttribute("class"), "badge success");
    await shapeStatus(page, null);
  });

  test("an unknown update state reads External update required", async () => {
    const page = site.page;
    // The collector itself cannot update itself here.
    await waitFor(async () => (await text(page, "#update-badge")) === "External update required", "the real state");
    assert.equal(await page.locator("#update-check").isDisabled(), true);
    await shapeStatus(page, (s) => {
      s.update.state = "up_to_date";
    });
    await waitFor(async () => (await text(page, "#update-badge")) === "Up to date", "a known state");
    await shapeStatus(page, (s) => {
      s.update.state = "reticulating_splines";
    });
    await waitFor(async () => (await text(page, "#update-badge")) === "External update required", "an unknown state");
    await shapeStatus(page, null);
  });

  test("fast polling choices are disabled and a custom 3 is refused locally", async () => {
    const page = site.page;
    await waitFor(async () => !(await page.locator("#polling-select").isDisabled()), "the polling controls");
    assert.equal(await page.locator('#polling-select option[value="1"]').isDisabled(), true);
    assert.equal(await page.locator('#polling-select option[value="2"]').isDisabled(), true);
    assert.equal(await page.locator('#polling-select option[value="5"]').isDisabled(), false);
    assert.match(await text(page, "#polling-state"), /^Requested: 5 seconds\. Applied: 5 seconds\./);
    assert.match(await text(page, "#polling-state"), /Intervals below five seconds require an upgraded, connected collector\./);

    const before = (await site.standIn.received("polling_requests")).length;
    await page.selectOption("#polling-select", "custom");
    await page.fill("#polling-custom", "3");
    await page.click("#polling-save");
    await waitFor(
      async () => (await text(page, "#polling-message")) === "Choose a supported whole-second interval from 1 to 86400.",
      "the local refusal"
    );
    assert.equal((await site.standIn.received("polling_requests")).length, before, "nothing was sent");
  });

  test("a polling save is confirmed through the central server", async () => {
    const page = site.page;
    const before = (await site.standIn.received("polling_requests")).length;
    await page.selectOption("#polling-select", "30");
    await page.click("#polling-save");
    await waitFor(
      async () => (await text(page, "#polling-message")) === "Save confirmed. The applied speed is shown above.",
      "the confirmation"
    );
    const requests = await site.standIn.received("polling_requests");
    assert.equal(requests.length, before + 1);
    assert.deepEqual(JSON.parse(requests.at(-1).body), { poll_interval_seconds: 30 });
    assert.equal(requests.at(-1).status, 200);
    await waitFor(async () => /^Requested: 30 seconds\. Applied: 30 seconds\./.test(await text(page, "#polling-state")), "the applied speed");
  });

  test("a timed-out polling save is retried with the identical key and revision", async () => {
    const page = await site.browser.context.newPage();
    await page.clock.install();
    await page.goto(site.collector.url);
    await waitFor(async () => !(await page.locator("#polling-select").isDisabled()), "the polling controls");

    // The central server takes the change but holds its answer.
    await site.standIn.call("POST", "/rules", { rules: [{ route: "polling", hold: true }] });
    const before = (await site.standIn.received("polling_requests")).length;
    await page.selectOption("#polling-select", "60");
    await page.click("#polling-save");
    await waitFor(async () => (await site.standIn.received("polling_requests")).length === before + 1, "the held request");
    assert.equal(await text(page, "#polling-message"), "Saving centrally, then applying between collection cycles…");
    assert.equal(await page.locator("#polling-save").isDisabled(), true, "busy while the save is in flight");

    // The page gives up after 30 s.
    await page.clock.fastForward(31000);
    await waitFor(
      async () =>
        (await text(page, "#polling-message")) ===
        "The request timed out. Check the installation status before retrying enrollment. Your draft is preserved. Retry the same save to confirm its outcome.",
      "the time-out"
    );
    // The central server's answer arrives late; the collector records it.
    await site.standIn.call("POST", "/release");
    await waitFor(async () => !(await page.locator("#polling-save").isDisabled()), "the controls after the time-out");
    assert.equal(await page.locator("#polling-select").inputValue(), "60", "the draft stays");

    await page.click("#polling-save");
    await waitFor(
      async () => (await text(page, "#polling-message")) === "Save confirmed. The applied speed is shown above.",
      "the confirmation of the retry"
    );
    const requests = (await site.standIn.received("polling_requests")).slice(before);
    assert.equal(requests.length, 2);
    assert.equal(requests[1].idempotency_key, requests[0].idempotency_key);
    assert.equal(requests[1].if_match, requests[0].if_match);
    assert.equal(requests[1].body, requests[0].body);
    assert.match(requests[0].idempotency_key, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await page.close();
  });

  test("a polling save whose central answer is no confirmation keeps its key and the collector keeps running", async () => {
    // A browser of its own: the failed answers below are logged by the
    // browser as failed loads, which the shared context counts as problems.
    const browser = await startBrowser();
    try {
      const page = await browser.context.newPage();
      const sent = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/polling")) sent.push(JSON.parse(r.postData()));
      });
      await page.goto(site.collector.url);
      await waitFor(async () => !(await page.locator("#polling-select").isDisabled()), "the polling controls");
      const draftPreserved = " Your draft is preserved. Retry the same save to confirm its outcome.";

      // The central server answers 204: the collector answers 502 with its
      // error, the draft and its key stay.
      await site.standIn.call("POST", "/rules", { rules: [{ route: "polling", status: 204 }] });
      await page.selectOption("#polling-select", "10");
      await page.click("#polling-save");
      await waitFor(
        async () => (await text(page, "#polling-message")) === "central server returned HTTP 204" + draftPreserved,
        "the collector's error"
      );
      await page
        .locator("section", { has: page.locator("#polling-title") })
        .screenshot({ path: artifactPath("setup-polling-central-204.png") });
      await site.standIn.call("DELETE", "/rules");
      assert.equal((await fetch(site.collector.url + "healthz")).status, 200, "the collector still serves");

      // An answer of an unexpected success class (here made up between
      // page and collector) is no confirmation either.
      await page.route("**/polling", (route) =>
        route.fulfill({ status: 201, contentType: "application/json", body: '{"saved":true}\n' })
      );
      await waitFor(async () => !(await page.locator("#polling-save").isDisabled()), "the controls");
      await page.click("#polling-save");
      await waitFor(
        async () => (await text(page, "#polling-message")) === "Request failed (HTTP 201)." + draftPreserved,
        "the unexpected status"
      );
      await page.unroute("**/polling");

      await waitFor(async () => !(await page.locator("#polling-save").isDisabled()), "the controls");
      await page.click("#polling-save");
      await waitFor(
        async () => (await text(page, "#polling-message")) === "Save confirmed. The applied speed is shown above.",
        "the confirmation of the retry"
      );
      assert.equal(sent.length, 3);
      for (const body of sent.slice(1)) assert.deepEqual(body, sent[0], "every retry repeats the same change");
      assert.equal(sent[0].poll_interval_seconds, 10);
      await waitFor(async () => /^Requested: 10 seconds\./.test(await text(page, "#polling-state")), "the new speed");
      await page.screenshot({ path: artifactPath("setup-polling-retry-desktop.png"), fullPage: true });
      // The only problem the browser saw is the collector's 502.
      assert.deepEqual(
        browser.problems.filter((p) => !/Failed to load resource: the server responded with a status of 502/.test(p)),
        []
      );
    } finally {
      await browser.close();
    }
  });

  test("loads of the setup page by another site make no session and never shut the operator out", async () => {
    // A page of another site (another loopback address is another site)
    // that makes the browser load the setup page many times over, as
    // images and as frames.
    const loads = 2 * 128 + 10;
    const collector = new URL(site.collector.url);
    const foreign = createServer((req, res) => {
      const tags = [];
      for (let i = 0; i < loads; i++) tags.push(`<img src="${collector.origin}/?image=${i}" alt="">`);
      for (let i = 0; i < 4; i++) tags.push(`<iframe src="${collector.origin}/?frame=${i}"></iframe>`);
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(`<!doctype html><title>Another site</title>${tags.join("")}`);
    });
    await new Promise((resolve) => foreign.listen(0, "127.0.0.2", resolve));
    const browser = await startBrowser();
    try {
      const page = await browser.context.newPage();
      // Per load of the setup page: the status of its answer and whether
      // it set a cookie. The browser withholds an answer to an image that
      // is no image from the page's own events, so the answers to images
      // are read from the network layer beneath (their raw headers); those
      // to frames, loaded in a process of their own, from the page's.
      const ours = (url) => url.startsWith(collector.origin + "/?");
      const outcomes = new Map();
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Network.enable");
      const urls = new Map(); // request id -> URL
      const raw = new Map(); // request id -> answer
      cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.url));
      cdp.on("Network.responseReceivedExtraInfo", (e) => {
        const cookie = Object.keys(e.headers).some((h) => h.toLowerCase() === "set-cookie");
        raw.set(e.requestId, `${e.statusCode}${cookie ? " with a cookie" : ""}`);
      });
      page.on("response", (r) => {
        if (!ours(r.url())) return;
        r.headerValue("set-cookie").then(
          (cookie) => outcomes.set(r.url(), `${r.status()}${cookie !== null ? " with a cookie" : ""}`),
          () => {}
        );
      });
      await page.goto(`http://127.0.0.2:${foreign.address().port}/`);
      const collect = () => {
        for (const [id, answer] of raw) if (ours(urls.get(id) || "")) outcomes.set(urls.get(id), answer);
        return outcomes.size === loads + 4;
      };
      await waitFor(async () => collect(), "an answer to every load");
      await cdp.detach();
      const tally = {};
      for (const outcome of outcomes.values()) tally[outcome] = (tally[outcome] || 0) + 1;
      assert.deepEqual(tally, { 403: loads + 4 }, "every load refused, no cookie set");

      // The operator's page, open all along, still reads its status, and
      // opening the page anew gives a working session.
      assert.equal(await site.page.evaluate(async () => (await fetch("/status")).status), 200);
      const fresh = await browser.context.newPage();
      const opened = await fresh.goto(site.collector.url);
      assert.equal(opened.status(), 200);
      await waitFor(async () => (await text(fresh, "#health-title")) !== "Checking status…", "the first status");
      assert.notEqual(await text(fresh, "#health-badge"), "Status unavailable");
    } finally {
      await browser.close();
      await new Promise((resolve) => foreign.close(resolve));
    }
  });

  test("the theme switch is remembered", async () => {
    const page = site.page;
    await page.reload();
    assert.equal(await page.locator("html").getAttribute("data-theme"), "dark", "dark by default");
    assert.equal(await page.locator("#theme-toggle").getAttribute("aria-label"), "Switch to light theme");
    await page.click("#theme-toggle");
    assert.equal(await page.locator("html").getAttribute("data-theme"), "light");
    assert.equal(await page.locator("#theme-toggle").getAttribute("aria-label"), "Switch to dark theme");
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("vux-theme"))), {
      state: { theme: "light" },
      version: 0,
    });
    await page.reload();
    assert.equal(await page.locator("html").getAttribute("data-theme"), "light", "remembered across loads");
    // Focus is visible.
    await page.keyboard.press("Tab");
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, "none");
    await page.click("#theme-toggle");
    assert.equal(await page.locator("html").getAttribute("data-theme"), "dark");
  });

  test("screenshots in both themes at desktop width and at 480 px", async () => {
    const page = site.page;
    await waitFor(
      async () => (await page.locator("#generator-rows .badge.success", { hasText: "Complete" }).count()) === 3,
      "three complete acquisitions"
    );
    for (const theme of ["dark", "light"]) {
      if ((await page.locator("html").getAttribute("data-theme")) !== theme) await page.click("#theme-toggle");
      for (const [label, width] of [["desktop", 1280], ["480px", 480]]) {
        await page.setViewportSize({ width, height: 900 });
        await page.locator("#statistics-more").evaluate((d) => (d.open = true));
        await page.screenshot({ path: artifactPath(`setup-${theme}-${label}.png`), fullPage: true });
        await page
          .locator("section", { has: page.locator("#generators-title") })
          .screenshot({ path: artifactPath(`setup-${theme}-${label}-generators.png`) });
      }
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.click("#theme-toggle");
  });

  test("after a refused credential the page offers renewal with the server prefilled", async () => {
    await site.standIn.call("POST", "/revoke", {});
    const page = await site.browser.context.newPage();
    await page.goto(site.collector.url);
    await waitFor(async () => (await text(page, "#health-title")) === "Pairing needs renewal", "the renewal state", 60000);
    assert.equal(await text(page, "#health-badge"), "Renew pairing");
    assert.equal(await page.locator("#pairing-panel").isVisible(), true);
    assert.equal(await text(page, "#pairing-title"), "Renew this installation’s pairing");
    assert.equal(await page.locator("#enroll-server").inputValue(), site.standIn.origin);
    assert.equal(await page.locator("#refresh-button").isDisabled(), true);
    await page.screenshot({ path: artifactPath("setup-renewal-desktop.png"), fullPage: true });

    // Renewal with a code for the same site collector.
    const status = await page.evaluate(async () => (await fetch("/status")).json());
    await page.fill("#enroll-name", "Browser test site");
    await page.fill("#enroll-code", await site.standIn.code(status.site_collector_id));
    await page.click("#enroll-submit");
    await waitFor(async () => !(await page.locator("#pairing-panel").isVisible()), "the pairing panel to hide");
    await page.close();
  });
});
