// The setup page's script: reads "/status" once a second while the page is
// visible and sends the operator's changes. Plain script, no build step;
// every request goes to the page's own loopback origin.
"use strict";

(function () {
  const REQUEST_TIMEOUT_MS = 30000;
  const POLL_MS = 1000;
  const THEME_KEY = "vux-theme";
  const ADMIN_KEY = "collector-administration-v1";
  const RENEW_SESSION = "Reload this page to renew your browser session, then try again.";
  const TIMED_OUT = "The request timed out. Check the installation status before retrying enrollment.";
  const POLLING_CHOICES = ["1", "2", "5", "10", "30", "60"];
  // The status with which a route answers success; 200 for every route not
  // named. Any other answer is a failure, whatever its class: another 2xx
  // does not say that the change was made.
  const SUCCESS_STATUS = { "/updates/check": 202 };

  const nonce = document.querySelector('meta[name="csrf-token"]').getAttribute("content");
  const $ = (id) => document.getElementById(id);

  const state = {
    status: null,        // the latest status record
    busy: false,         // a change request is in flight
    statusLoading: false,
    statusFailed: false,
    serverPrefilled: false,
    pollingEdited: false,
    pendingPolling: null, // {key, revision, interval} not yet confirmed
  };

  // ---- requests -----------------------------------------------------------

  class RequestError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // One request to the setup server. A change carries JSON, its content
  // type and the page's nonce. Succeeds only with the route's own success
  // status; otherwise fails with the operator's text and, when the server
  // answered, its status.
  async function request(method, path, body) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    const options = { method, credentials: "same-origin", cache: "no-store", signal: controller.signal, headers: {} };
    if (method !== "GET") {
      options.headers["Content-Type"] = "application/json";
      options.headers["X-CSRF-Token"] = nonce;
      options.body = JSON.stringify(body === undefined ? {} : body);
    }
    let response;
    let text;
    try {
      response = await fetch(path, options);
      text = await response.text();
    } catch (err) {
      if (controller.signal.aborted) throw new RequestError(TIMED_OUT);
      throw new RequestError("The setup service could not be reached. Check that the site collector is running.");
    } finally {
      clearTimeout(timer);
    }
    if (response.status !== (SUCCESS_STATUS[path] || 200)) {
      if (response.status === 401 || response.status === 403) throw new RequestError(RENEW_SESSION, response.status);
      // The error text of a JSON answer, else a plain-text answer; a JSON
      // answer without an error text says nothing to the operator.
      let message = "";
      let json = false;
      try {
        const parsed = JSON.parse(text);
        json = parsed !== null && typeof parsed === "object";
        if (json && typeof parsed.error === "string") message = parsed.error;
      } catch (_) {
        json = false;
      }
      if (!message && !json) message = (text || "").trim();
      if (!message) message = "Request failed (HTTP " + response.status + ").";
      throw new RequestError(message, response.status);
    }
    return text ? JSON.parse(text) : {};
  }

  // ---- formatting ---------------------------------------------------------

  const numberFormat = new Intl.NumberFormat();
  const fmtCount = (n) => (typeof n === "number" ? numberFormat.format(n) : "—");
  const fmtSeconds2 = (ms) => (typeof ms === "number" ? (ms / 1000).toFixed(2) + " s" : "Measuring");

  function fmtBytes(bytes) {
    if (typeof bytes !== "number") return "—";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit++;
    }
    const rounded = Math.round(value * 10) / 10;
    return (unit === 0 ? String(bytes) : String(rounded)) + " " + units[unit];
  }

  function fmtGiB(bytes) {
    const value = Math.round((bytes / 1073741824) * 10) / 10;
    return String(value);
  }

  function fmtTime(text) {
    if (!text) return "";
    const d = new Date(text);
    if (Number.isNaN(d.getTime())) return text;
    return d.toLocaleString();
  }

  function fmtInterval(seconds) {
    return typeof seconds === "number" ? seconds + (seconds === 1 ? " second" : " seconds") : "Mixed / not selected";
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function setBadge(el, text, tone) {
    setText(el, text);
    const cls = "badge" + (tone ? " " + tone : "");
    if (el.className !== cls) el.className = cls;
  }

  function announce(el, text, tone) {
    el.textContent = text;
    el.className = "message" + (tone ? " " + tone : "");
  }

  function showNotice(el, text) {
    el.hidden = !text;
    setText(el, text || "");
  }

  // ---- theme and remembered sections -------------------------------------

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (_) {
      // Storage is optional.
    }
  }

  function applyTheme(theme) {
    document.documentElement.setAttribute("data-theme", theme);
    const other = theme === "dark" ? "light" : "dark";
    const toggle = $("theme-toggle");
    toggle.setAttribute("aria-label", "Switch to " + other + " theme");
    setText($("theme-toggle-text"), other === "light" ? "Light theme" : "Dark theme");
  }

  function savedTheme() {
    const raw = storageGet(THEME_KEY);
    if (!raw) return "dark";
    try {
      const parsed = JSON.parse(raw);
      const theme = parsed && parsed.state && parsed.state.theme;
      return theme === "light" ? "light" : "dark";
    } catch (_) {
      return "dark";
    }
  }

  // ---- health ---------------------------------------------------------------

  const CLOCK_REASONS = {
    not_checked: "The clock has not been checked against the central server yet.",
    verified: "The clock agrees with the central server.",
    missing_server_time: "The central server did not report its time; the check is retried automatically.",
    invalid_check: "The last clock check could not be used; it is retried automatically.",
    slow_check: "The last clock check took too long to be trusted; it is retried automatically.",
    clock_difference: "This computer's clock differs too much from the central server's. Correct the system time; checks continue automatically.",
    clock_changed: "This computer's clock was changed since the last check; it is verified again automatically.",
    verification_expired: "The last clock verification has expired; it is renewed automatically.",
  };

  function healthRow(s) {
    if (s.unauthorized) return ["Pairing needs renewal", "Renew pairing"];
    if (!s.enrolled) return ["Awaiting enrollment", "Not paired"];
    if (s.last_error) return ["Needs attention", "Needs attention"];
    if (!s.clock_synchronized) return ["Clock not verified", "Automatic checks active"];
    if (s.queue && s.queue.quarantined > 0) return ["Rejected records retained", "Automatic checks active"];
    if (s.queue && s.queue.depth > 0) return ["Upload backlog", "Automatic checks active"];
    return ["Connected installation", "Connected"];
  }

  function renderHealth(s) {
    const [heading, badge] = healthRow(s);
    setText($("health-title"), heading);
    setBadge($("health-badge"), badge, badge === "Connected" ? "success" : "warning");
    const detail = s.enrolled
      ? "Site collector " + (s.site_collector_id || "—") + (s.unauthorized ? " · the central server refused the current credential." : "")
      : "This installation is not paired with a central server yet.";
    setText($("health-detail"), detail);
    setText($("figure-server"), s.server || "Not connected");
    const q = s.queue || {};
    setText($("figure-queue"), fmtCount(q.depth || 0) + " records");
    setText($("figure-queue-bytes"), Math.round((q.bytes || 0) / 1048576) + " MiB of " + fmtGiB(q.limit || 0) + " GiB");
    setText($("figure-retained"), fmtCount(q.quarantined || 0));
    setText($("figure-retained-error"), q.quarantine_error || "");
    const clock = s.clock || {};
    setText($("figure-clock"), s.clock_synchronized ? "Verified" : "Not verified");
    let clockText =
      CLOCK_REASONS[clock.reason] || "The clock could not be verified; the check is retried automatically.";
    if (typeof clock.offset_ms === "number") clockText += " Server difference " + (clock.offset_ms / 1000).toFixed(2) + " s.";
    if (typeof clock.round_trip_ms === "number") clockText += " Check took " + (clock.round_trip_ms / 1000).toFixed(2) + " s.";
    setText($("figure-clock-detail"), clockText);
    showNotice($("runtime-error"), s.last_error || "");
    $("retry-button").hidden = !(q.quarantined > 0);
  }

  // ---- pairing ----------------------------------------------------------------

  function renderPairing(s) {
    const show = !s.enrolled || s.unauthorized;
    $("pairing-panel").hidden = !show;
    setText($("pairing-title"), s.unauthorized ? "Renew this installation’s pairing" : "Connect this installation");
    if (s.unauthorized && !state.serverPrefilled) {
      state.serverPrefilled = true;
      const field = $("enroll-server");
      if (!field.value && s.server) {
        field.value = s.server;
        updateWorkspaceLink();
      }
    }
  }

  function updateWorkspaceLink() {
    const link = $("workspace-link");
    let url = null;
    try {
      url = new URL($("enroll-server").value.trim());
    } catch (_) {
      url = null;
    }
    if (url && url.protocol === "https:" && !url.username && !url.password) {
      link.href = url.origin + "/workspace";
      link.hidden = false;
    } else {
      link.hidden = true;
      link.removeAttribute("href");
    }
  }

  function setCodeVisible(visible) {
    const code = $("enroll-code");
    const toggle = $("code-toggle");
    code.type = visible ? "text" : "password";
    toggle.textContent = visible ? "Hide" : "Show";
    toggle.setAttribute("aria-pressed", visible ? "true" : "false");
    toggle.setAttribute("aria-label", visible ? "Hide enrollment code" : "Show enrollment code");
  }

  async function enroll(event) {
    event.preventDefault();
    if (state.busy) return;
    const message = $("enroll-message");
    const submit = $("enroll-submit");
    const body = {
      server: $("enroll-server").value.trim(),
      name: $("enroll-name").value.trim(),
      code: $("enroll-code").value,
    };
    setBusy(true);
    submit.textContent = "Enrolling…";
    let enrolled = false;
    try {
      await request("POST", "/enroll", body);
      enrolled = true;
      $("enroll-code").value = "";
      setCodeVisible(false);
      announce(message, "Installation enrolled. Downloading central configuration…");
      await request("POST", "/refresh", {});
      announce(message, "Installation enrolled and central configuration downloaded.", "success");
    } catch (err) {
      if (enrolled) {
        announce(
          message,
          "The installation is enrolled, but its central configuration could not be downloaded. Use Refresh central configuration to try again. " + err.message,
          "error"
        );
      } else {
        announce(message, err.message, "error");
      }
    } finally {
      submit.textContent = "Enroll installation";
      setBusy(false);
      await loadStatus();
    }
  }

  // ---- simple changes ---------------------------------------------------------

  async function change(path, messageEl, successText) {
    if (state.busy) return;
    setBusy(true);
    try {
      await request("POST", path, {});
      announce(messageEl, successText, "success");
    } catch (err) {
      announce(messageEl, err.message, "error");
    } finally {
      setBusy(false);
      await loadStatus();
    }
  }

  // ---- polling speed -------------------------------------------------------------

  function pollingSelection() {
    const select = $("polling-select");
    if (select.value === "custom") return $("polling-custom").value.trim();
    return select.value;
  }

  function showPollingSelection(seconds) {
    const select = $("polling-select");
    if (typeof seconds !== "number") {
      select.value = "";
      $("polling-custom-field").hidden = true;
      return;
    }
    const text = String(seconds);
    if (POLLING_CHOICES.includes(text)) {
      select.value = text;
      $("polling-custom-field").hidden = true;
    } else {
      select.value = "custom";
      $("polling-custom").value = text;
      $("polling-custom-field").hidden = false;
    }
  }

  function renderPolling(s) {
    const p = s.polling || {};
    const fast = !!p.fast_polling_available;
    for (const option of $("polling-select").options) {
      if (option.value === "1" || option.value === "2") option.disabled = !fast;
    }
    if (!state.pollingEdited && !state.pendingPolling) showPollingSelection(p.requested_interval_seconds);
    let line;
    if (!p.supported) {
      line = "Upgrade the paired central server to enable shared polling controls.";
    } else {
      line =
        "Requested: " + fmtInterval(p.requested_interval_seconds) +
        ". Applied: " + fmtInterval(p.applied_interval_seconds) + ". ";
      if (p.site_revision > p.applied_site_revision) line += "Pending collector application. ";
      if (!fast) line += "Intervals below five seconds require an upgraded, connected collector.";
    }
    setText($("polling-state"), line.trim());
  }

  async function savePolling(event) {
    event.preventDefault();
    if (state.busy || !state.status) return;
    const message = $("polling-message");
    const p = state.status.polling || {};
    const text = pollingSelection();
    const interval = /^[0-9]+$/.test(text) ? Number(text) : NaN;
    const minimum = p.fast_polling_available ? 1 : 5;
    if (!Number.isInteger(interval) || interval < minimum || interval > 86400) {
      announce(message, "Choose a supported whole-second interval from 1 to 86400.", "error");
      return;
    }
    if (state.pendingPolling && state.pendingPolling.interval !== interval) {
      announce(message, "Confirm the previous save by retrying its original interval before changing the draft.", "error");
      return;
    }
    if (!state.pendingPolling) {
      state.pendingPolling = { key: crypto.randomUUID(), revision: p.site_revision, interval };
    }
    const pending = state.pendingPolling;
    setBusy(true);
    announce(message, "Saving centrally, then applying between collection cycles…");
    let refreshAfter = false;
    try {
      await request("POST", "/polling", {
        key: pending.key,
        revision: pending.revision,
        poll_interval_seconds: pending.interval,
      });
      state.pendingPolling = null;
      state.pollingEdited = false;
      announce(message, "Save confirmed. The applied speed is shown above.", "success");
    } catch (err) {
      if (err.status === 412) {
        announce(message, "The central setting changed. Your draft is preserved; review the current speed and save again.", "error");
        refreshAfter = true;
      } else {
        announce(message, err.message + " Your draft is preserved. Retry the same save to confirm its outcome.", "error");
      }
      // A definite refusal (4xx but 429): the next save is a new change with
      // a new key. Otherwise (no answer, 429, 5xx, or an answer that is no
      // refusal at all) the outcome is unknown and a retry repeats this one.
      if (typeof err.status === "number" && err.status >= 400 && err.status < 500 && err.status !== 429) {
        state.pendingPolling = null;
      }
    }
    if (refreshAfter) {
      try {
        await request("POST", "/refresh", {});
      } catch (_) {
        // The status below shows what is known.
      }
    }
    setBusy(false);
    await loadStatus();
  }

  // ---- statistics -----------------------------------------------------------------

  function rate(c) {
    if (!c) return "—";
    const total = (c.successful_pulls || 0) + (c.failed_pulls || 0);
    if (total === 0) return "—";
    return ((100 * (c.successful_pulls || 0)) / total).toFixed(1) + " %";
  }

  function counter(c, key) {
    return c && typeof c[key] === "number" ? fmtCount(c[key]) : "—";
  }

  function fillRow(row, cells) {
    while (row.cells.length < cells.length) row.insertCell();
    cells.forEach((value, i) => {
      const cell = row.cells[i];
      if (i === 0 && cell.tagName !== "TH") {
        const th = document.createElement("th");
        th.scope = "row";
        row.replaceChild(th, cell);
      }
      setText(row.cells[i], value);
    });
  }

  function renderStatistics(s) {
    const st = s.statistics;
    const period = $("statistics-period");
    if (st) {
      let line = "Today: " + st.date + " · " + st.timezone;
      if (st.provisional) line += " · Provisional: clock not verified";
      line += ". Lifetime since " + fmtTime(st.started_at) + ".";
      setText(period, line);
    } else {
      setText(period, "Statistics are unavailable right now; collection and queued readings are preserved.");
    }
    showNotice($("statistics-error"), s.statistics_error || "");
    const t = st ? st.today : null;
    const l = st ? st.lifetime : null;
    const rows = [
      ["Successful complete pulls", counter(t, "successful_pulls"), counter(l, "successful_pulls")],
      ["Failed / incomplete pulls", counter(t, "failed_pulls"), counter(l, "failed_pulls")],
      ["Success rate", rate(t), rate(l)],
      ["Records confirmed delivered", counter(t, "delivered_records"), counter(l, "delivered_records")],
      [
        "Confirmed uploaded payload",
        t ? fmtBytes(t.uploaded_payload_bytes) : "—",
        l ? fmtBytes(l.uploaded_payload_bytes) : "—",
      ],
      [
        "Upload failures / retry requests",
        t ? counter(t, "upload_failures") + " / " + counter(t, "upload_retries") : "—",
        l ? counter(l, "upload_failures") + " / " + counter(l, "upload_retries") : "—",
      ],
    ];
    const body = $("statistics-rows");
    rows.forEach((cells, i) => fillRow(body.rows[i] || body.insertRow(), cells));
    const q = s.queue || {};
    let traffic = l
      ? "Lifetime upload attempts: " + counter(l, "upload_attempts") +
        ". Attempted request payload, retries included: " + fmtBytes(l.upload_request_bytes) + ". "
      : "";
    traffic +=
      "The confirmed payload counts each delivered record once, without HTTP/TLS overhead. Queue: " +
      fmtCount(q.depth || 0) + " records, " + fmtBytes(q.bytes || 0) + ".";
    setText($("statistics-traffic"), traffic);

    const reasons = l && l.failure_reasons ? Object.entries(l.failure_reasons) : [];
    setText(
      $("failure-reasons"),
      reasons.length ? reasons.map(([reason, count]) => reason + ": " + fmtCount(count)).join(" · ") : "No recorded pull failures."
    );

    const generators = (st && st.generators) || {};
    const performance = s.performance || {};
    const table = $("generator-statistics-rows");
    const seen = new Set();
    for (const a of s.assignments || []) {
      const id = a.collector_id;
      seen.add(id);
      const g = generators[id] || {};
      const perf = performance[id];
      let measured = "Awaiting samples";
      if (perf && typeof perf.successful_interval_ms === "number") {
        measured = (perf.successful_interval_ms / 1000).toFixed(2) + " s";
        if (perf.slower_than_requested) measured += " · Slower than requested";
      }
      const pair = (c, a1, b1) => (c ? counter(c, a1) + " / " + counter(c, b1) : "— / —");
      const cells = [
        a.name || id,
        pair(g.today, "successful_pulls", "failed_pulls"),
        pair(g.lifetime, "successful_pulls", "failed_pulls"),
        measured,
        (g.today ? counter(g.today, "skipped_deadlines") : "—") + " / " + (g.lifetime ? counter(g.lifetime, "skipped_deadlines") : "—"),
      ];
      fillRow(rowFor(table, id), cells);
    }
    removeOtherRows(table, seen);
  }

  // The rows of each table by id, so that finding the row of one of a
  // thousand assignments is a lookup rather than a walk over the table.
  const rowsById = new WeakMap();

  function rowIndex(table) {
    let rows = rowsById.get(table);
    if (!rows) {
      rows = new Map();
      for (const row of table.rows) if (row.dataset.id !== undefined) rows.set(row.dataset.id, row);
      rowsById.set(table, rows);
    }
    return rows;
  }

  // The table row of `id`, made when missing; rows are kept in place so
  // that a focused or selected row survives a refresh.
  function rowFor(table, id) {
    const rows = rowIndex(table);
    const known = rows.get(id);
    if (known && known.parentNode === table) return known;
    const row = table.insertRow();
    row.dataset.id = id;
    rows.set(id, row);
    return row;
  }

  function removeOtherRows(table, keep) {
    const rows = rowIndex(table);
    for (const row of Array.from(table.rows)) {
      if (keep.has(row.dataset.id)) continue;
      if (rows.get(row.dataset.id) === row) rows.delete(row.dataset.id);
      row.remove();
    }
  }

  // ---- updates ----------------------------------------------------------------------

  const UPDATE_STATES = {
    idle: ["Ready", "Automatic updates are on. The collector checks the paired central server for new releases."],
    up_to_date: ["Up to date", "This installation runs the central server's current release. Older versions are never installed automatically."],
    checking: ["Checking", "Asking the paired central server for its current release…"],
    downloading: ["Downloading", "A newer release is being downloaded and verified before it is installed."],
    applying: ["Restarting service", "The verified release is being installed. The service restarts briefly; this page reconnects when it is back."],
    available: ["Update available", "A newer release is available. Turn on automatic updates or use Check for updates to install it."],
    disabled: ["Automatic updates off", "Automatic updates are off. Use Check for updates to look for a newer release."],
    awaiting_pairing: ["Pairing required", "Software updates come from the paired central server. Pair or renew this installation first."],
    development_build: ["Development build", "This is a development build; it is never replaced automatically."],
    failed: ["Update needs attention", "The last update attempt did not complete. Collection continues on the installed version."],
    rolled_back: ["Previous version restored", "The new release did not start successfully, so the previous version was restored. It is tried again only after Check for updates."],
  };
  const EXTERNAL_UPDATE = [
    "External update required",
    "Automatic updates need the installed Windows service. Update this installation with the platform installer or container image.",
  ];

  function renderUpdates(s) {
    const u = s.update || {};
    const [badge, sentence] = UPDATE_STATES[u.state || "idle"] || EXTERNAL_UPDATE;
    setBadge($("update-badge"), badge, u.state === "failed" || u.state === "rolled_back" ? "warning" : "");
    setText($("update-sentence"), sentence);
    setText($("update-installed"), u.current_version || s.version || "Version unavailable");
    setText($("update-target"), u.target_version || "Not checked");
    setText($("update-completed"), u.completed_at ? "Last update finished " + fmtTime(u.completed_at) : "");
    setText($("update-checked"), u.last_checked_at ? fmtTime(u.last_checked_at) : "Not checked");
    setText($("update-next"), u.enabled && u.next_check_at ? fmtTime(u.next_check_at) : "Not scheduled");
    showNotice($("update-error"), u.last_error || "");
    if (!state.busy) $("update-auto").checked = !!u.enabled;
  }

  async function setAutoUpdate() {
    const box = $("update-auto");
    if (state.busy) return;
    const enabled = box.checked;
    setBusy(true);
    try {
      await request("POST", "/updates/policy", { enabled });
      announce($("update-message"), enabled ? "Automatic software updates enabled." : "Automatic software updates disabled.", "success");
    } catch (err) {
      announce($("update-message"), err.message, "error");
    } finally {
      box.checked = !!(state.status && state.status.update && state.status.update.enabled);
      setBusy(false);
      await loadStatus();
    }
  }

  // ---- generators ------------------------------------------------------------------

  function badgeElement(text, tone) {
    const span = document.createElement("span");
    span.className = "badge" + (tone ? " " + tone : "");
    span.textContent = text;
    return span;
  }

  function collectionCell(cell, a, obs, perf) {
    const parts = document.createDocumentFragment();
    const badges = document.createElement("span");
    badges.className = "cell-badges";
    let label;
    let tone = "";
    if (a.archived) {
      label = "Archived";
      tone = "plain";
    } else if (a.settings && a.settings.commissioned === false) {
      label = "Not commissioned";
      tone = "warning";
    } else if (!obs) {
      label = "Awaiting first poll";
      tone = "plain";
    } else if (obs.complete) {
      label = "Complete";
      tone = "success";
    } else {
      label = "Incomplete";
      tone = "warning";
    }
    badges.appendChild(badgeElement(label, tone));
    if (perf && perf.slower_than_requested) badges.appendChild(badgeElement("Slower than requested", "warning"));
    parts.appendChild(badges);
    if (!a.archived && obs && obs.error_code) {
      const code = document.createElement("span");
      code.className = "cell-line code";
      code.textContent = obs.error_code;
      parts.appendChild(code);
    }
    if (perf) {
      const line = document.createElement("span");
      line.className = "cell-line";
      line.textContent =
        "Requested " + perf.requested_interval_seconds + " s · Read " + fmtSeconds2(perf.acquisition_duration_ms) +
        " · Successful interval " + fmtSeconds2(perf.successful_interval_ms) +
        " · Missed deadlines " + (perf.missed_deadlines || 0);
      parts.appendChild(line);
    }
    const key = JSON.stringify([label, obs && obs.error_code, perf]);
    if (cell.dataset.key !== key) {
      cell.dataset.key = key;
      cell.replaceChildren(parts);
    }
  }

  // A new cell of a generator row. Narrow screens stack each row into a
  // card whose cells show their column's name (data-label, drawn by the
  // style sheet); the explicit roles keep the table for screen readers
  // when the rows no longer display as a table.
  function generatorCell(row) {
    row.setAttribute("role", "row");
    const headers = $("generator-rows").closest("table").tHead.rows[0].cells;
    const cell = row.insertCell();
    cell.setAttribute("role", "cell");
    cell.dataset.label = headers[cell.cellIndex].textContent;
    return cell;
  }

  function renderGenerators(s) {
    const assignments = s.assignments || [];
    const n = assignments.length;
    setBadge($("generators-badge"), n + (n === 1 ? " generator" : " generators"), "plain");
    $("generators-empty").hidden = n !== 0;
    $("generators-scroll").hidden = n === 0;
    const table = $("generator-rows");
    const seen = new Set();
    const devices = s.devices || {};
    const performance = s.performance || {};
    for (const a of assignments) {
      const id = a.collector_id;
      seen.add(id);
      const row = rowFor(table, id);
      while (row.cells.length < 5) generatorCell(row);
      const settings = a.settings || {};
      const obs = devices[id];
      setText(row.cells[0], a.name || id);
      setText(row.cells[1], (settings.gateway_id || "—") + " / " + (settings.channel || "—"));
      setText(row.cells[2], String(a.config_revision));
      collectionCell(row.cells[3], a, obs, performance[id]);
      setText(row.cells[4], obs && obs.acquired_at ? fmtTime(obs.acquired_at) : "Not acquired");
    }
    removeOtherRows(table, seen);
  }

  // ---- controls --------------------------------------------------------------------

  function updateControls() {
    const s = state.status;
    const busy = state.busy;
    const paired = !!(s && s.enrolled && !s.unauthorized);
    const available = !!s && !state.statusFailed;
    $("enroll-submit").disabled = busy;
    $("refresh-button").disabled = busy || !paired || !available;
    $("retry-button").disabled = busy;
    const p = (s && s.polling) || {};
    const pollingOn = !!p.supported && paired && !busy;
    $("polling-select").disabled = !pollingOn;
    $("polling-custom").disabled = !pollingOn;
    $("polling-save").disabled = !pollingOn;
    const u = (s && s.update) || {};
    $("update-auto").disabled = busy || !available || !u.supported || u.state === "applying";
    $("update-check").disabled =
      busy || !available || !u.supported || ["checking", "downloading", "applying", "development_build"].includes(u.state) || !paired;
  }

  function setBusy(busy) {
    state.busy = busy;
    updateControls();
  }

  // ---- status ------------------------------------------------------------------------

  function render(s) {
    renderPairing(s);
    renderHealth(s);
    renderPolling(s);
    renderStatistics(s);
    renderUpdates(s);
    renderGenerators(s);
  }

  async function loadStatus() {
    if (state.statusLoading) return;
    state.statusLoading = true;
    try {
      const s = await request("GET", "/status");
      state.status = s;
      state.statusFailed = false;
      render(s);
    } catch (err) {
      // The last figures stay; the badge says they are not current.
      state.statusFailed = true;
      setBadge($("health-badge"), "Status unavailable", "warning");
      setText($("health-detail"), err.message);
    } finally {
      state.statusLoading = false;
      updateControls();
    }
  }

  let ticker = null;
  function tick() {
    setText($("footer-year"), String(new Date().getFullYear()));
    loadStatus();
  }
  function startPolling() {
    if (ticker === null && document.visibilityState === "visible") ticker = setInterval(tick, POLL_MS);
  }
  function stopPolling() {
    if (ticker !== null) {
      clearInterval(ticker);
      ticker = null;
    }
  }

  // ---- wiring ------------------------------------------------------------------------

  function init() {
    applyTheme(savedTheme());
    $("theme-toggle").addEventListener("click", () => {
      const next = document.documentElement.getAttribute("data-theme") === "dark" ? "light" : "dark";
      applyTheme(next);
      storageSet(THEME_KEY, JSON.stringify({ state: { theme: next }, version: 0 }));
    });

    const admin = $("administration");
    const savedAdmin = storageGet(ADMIN_KEY);
    if (savedAdmin === "closed") admin.open = false;
    if (savedAdmin === "open") admin.open = true;
    admin.addEventListener("toggle", () => storageSet(ADMIN_KEY, admin.open ? "open" : "closed"));

    if (window.matchMedia("(max-width: 800px)").matches) $("pairing-guide").open = false;

    $("enroll-server").addEventListener("input", updateWorkspaceLink);
    $("code-toggle").addEventListener("click", () => setCodeVisible($("enroll-code").type === "password"));
    $("enroll-form").addEventListener("submit", enroll);
    $("refresh-button").addEventListener("click", () =>
      change("/refresh", $("health-message"), "Central configuration refreshed.")
    );
    $("retry-button").addEventListener("click", () =>
      change(
        "/retry-quarantine",
        $("health-message"),
        "Up to 500 retained records will be retried. Their original IDs and acquisition times are preserved."
      )
    );
    $("polling-select").addEventListener("change", () => {
      state.pollingEdited = true;
      $("polling-custom-field").hidden = $("polling-select").value !== "custom";
    });
    $("polling-custom").addEventListener("input", () => {
      state.pollingEdited = true;
    });
    $("polling-form").addEventListener("submit", savePolling);
    $("update-auto").addEventListener("change", setAutoUpdate);
    $("update-check").addEventListener("click", () =>
      change("/updates/check", $("update-message"), "Update check started. The result will appear in Software updates.")
    );

    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") {
        loadStatus();
        startPolling();
      } else {
        stopPolling();
      }
    });
    window.addEventListener("focus", loadStatus);
    window.addEventListener("online", loadStatus);

    updateControls();
    loadStatus();
    startPolling();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
