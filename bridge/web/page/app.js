// The plant page: one event stream (Server-Sent Events) keeps the devices,
// channels and alarms current; the trend takes the server's history of a
// channel when it is ticked, then the stream's samples.
"use strict";

const page = {
  devices: new Map(),   // name -> state
  channels: new Map(),  // "IMP_1/AI1" -> reading
  journal: [],
  server: true,
  last: "",             // the last event id seen
  epoch: null,
  trend: new Map(),     // key -> {t: [], v: []} of the ticked channels
  sort: {key: "key", up: true},
  rows: new Map(),      // key -> <tr>
};
const kJournalShown = 50;
// Series colours; none is the limit lines' red or amber.
const kSeriesColours = ["#005ac8", "#14963c", "#8c3caa", "#0096a0", "#8b4513", "#505050"];

const $ = (id) => document.getElementById(id);
function cell(text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

// ---- decoding ---------------------------------------------------------------

// The status of a reading in words, as an operator reads it.
function statusText(c) {
  if (!c.valid) return c.error ? "invalid: " + c.error : "invalid";
  const parts = [];
  if (c.alarm) parts.push("alarm " + c.alarm + (c.confirmed === false ? " (unconfirmed)" : ""));
  if (c.warning) parts.push("warning " + c.warning);
  if (c.event) parts.push("event " + c.event);
  return parts.length ? parts.join(", ") : "valid";
}

function rowClass(c) {
  if (!c.valid) return "invalid";
  if (c.alarm) return "alarm";
  if (c.warning) return "warning";
  return "";
}

function valueText(c) {
  if (c.digital) return c.state_text ? c.state_text : String(c.value);
  if (c.value === null || c.value === undefined) return "";
  const v = Number(c.value);
  return Math.abs(v) >= 1e6 || (v !== 0 && Math.abs(v) < 1e-3) ? v.toExponential(4) : String(+v.toPrecision(7));
}

function timeText(ms) {
  if (!ms) return "";
  const d = new Date(ms);
  return d.toLocaleTimeString([], {hour12: false}) + "." + String(d.getMilliseconds()).padStart(3, "0");
}

// ---- devices ----------------------------------------------------------------

function renderDevices() {
  const body = $("devices").tBodies[0];
  body.textContent = "";
  const select = $("device-filter");
  const chosen = select.value;
  while (select.options.length > 1) select.remove(1);
  for (const d of page.devices.values()) {
    const running = d.running && page.server;
    const tr = document.createElement("tr");
    tr.id = "dev-" + d.device;
    tr.className = running ? "running" : "stopped";
    tr.dataset.state = running ? "running" : "stopped";
    tr.append(cell(d.device), cell(d.driver), cell(running ? "yes" : "no", "state"),
              cell(d.loaded ? "yes" : "no"), cell(d.initialised ? "yes" : "no"),
              cell(d.last_pass ? timeText(Date.parse(d.last_pass)) : ""),
              cell(d.scan_ms ? d.scan_ms + " ms" : "", "num"),
              cell((d.alarms || 0) + " / " + (d.warnings || 0), "num"), cell(d.error || ""));
    body.append(tr);
    select.add(new Option(d.device, d.device));
  }
  select.value = chosen;
}

// ---- channels ---------------------------------------------------------------

function visible(c) {
  const device = $("device-filter").value;
  if (device && c.device !== device) return false;
  const words = $("filter").value.trim().toLowerCase();
  if (!words) return true;
  const text = [c.id, c.tag, c.description, statusText(c), c.units].join(" ").toLowerCase();
  return words.split(/\s+/).every((w) => text.includes(w));
}

function sortValue(c, key) {
  switch (key) {
    case "key": return [c.device, c.id.replace(/\d+$/, ""), Number(c.id.match(/\d+$/)) || 0];
    case "value": return [c.value === null ? -Infinity : Number(c.value)];
    case "status": return [statusText(c)];
    default: return [c[key] === undefined || c[key] === null ? "" : c[key]];
  }
}

function compare(a, b) {
  const x = sortValue(a, page.sort.key), y = sortValue(b, page.sort.key);
  for (let i = 0; i < x.length; ++i) {
    if (x[i] < y[i]) return page.sort.up ? -1 : 1;
    if (x[i] > y[i]) return page.sort.up ? 1 : -1;
  }
  return 0;
}

function fillRow(tr, c) {
  tr.className = rowClass(c);
  tr.dataset.status = statusText(c);
  const cells = tr.cells;
  cells[4].textContent = valueText(c);
  cells[6].textContent = statusText(c);
  cells[7].textContent = timeText(c.ms);
  cells[2].textContent = c.tag || "";
  cells[3].textContent = c.description || "";
  cells[5].textContent = c.units || "";
}

function makeRow(c) {
  const tr = document.createElement("tr");
  tr.id = "ch-" + c.key.replace("/", "-");
  const box = document.createElement("input");
  box.type = "checkbox";
  box.className = "trend-pick";
  box.checked = page.trend.has(c.key);
  box.addEventListener("change", () => pickTrend(c.key, box.checked));
  const td = document.createElement("td");
  td.append(box);
  tr.append(td, cell(c.device + " " + c.id), cell(""), cell(""), cell("", "num"), cell(""), cell(""), cell(""));
  page.rows.set(c.key, tr);
  fillRow(tr, c);
  return tr;
}

function renderChannels() {
  const body = $("channels").tBodies[0];
  const list = [...page.channels.values()].filter(visible).sort(compare);
  const rows = list.map((c) => page.rows.get(c.key) || makeRow(c));
  body.replaceChildren(...rows);
  $("count").textContent = list.length + " of " + page.channels.size + " channels";
  for (const th of $("channels").tHead.rows[0].cells) {
    th.classList.toggle("sorted-up", th.dataset.sort === page.sort.key && page.sort.up);
    th.classList.toggle("sorted-down", th.dataset.sort === page.sort.key && !page.sort.up);
  }
}

function channelChanged(c) {
  const known = page.channels.has(c.key);
  page.channels.set(c.key, c);
  const tr = page.rows.get(c.key);
  if (!known || !tr) {
    scheduleRender();
  } else {
    fillRow(tr, c);
    // A row the filter no longer takes, or now takes, moves on the next render.
    if (visible(c) !== tr.isConnected) scheduleRender();
  }
  const series = page.trend.get(c.key);
  if (series) {
    const last = series.t.length ? series.t[series.t.length - 1] : 0;
    if (c.ms >= last) {
      series.t.push(c.ms);
      series.v.push(c.valid && c.value !== null ? Number(c.value) : null);
    }
  }
  renderActive();
}

let renderPending = false;
function scheduleRender() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    renderChannels();
  });
}

// ---- alarms -----------------------------------------------------------------

let activePending = false;
function renderActive() {
  if (activePending) return;
  activePending = true;
  requestAnimationFrame(() => {
    activePending = false;
    const body = $("active").tBodies[0];
    body.textContent = "";
    for (const c of page.channels.values()) {
      if (!c.valid || (!c.alarm && !c.warning)) continue;
      const tr = document.createElement("tr");
      tr.className = rowClass(c);
      tr.append(cell(c.device), cell(c.id), cell(c.tag || ""), cell(statusText(c)),
                cell(valueText(c) + (c.units ? " " + c.units : ""), "num"));
      body.append(tr);
    }
    $("no-active").hidden = body.rows.length > 0;
  });
}

function journalText(j) {
  return [j.time, j.device, j.channel, j.tag || "", j.kind, j.event, j.side || "",
          j.value === null || j.value === undefined ? "" : j.value + (j.units ? " " + j.units : "")]
      .filter((x) => x !== "").join("  ");
}

function renderJournal() {
  const list = $("journal");
  list.textContent = "";
  for (const j of page.journal.slice(-kJournalShown).reverse()) {
    const li = document.createElement("li");
    li.textContent = journalText(j);
    if (j.kind === "alarm" && j.event === "raise") li.className = "alarm";
    list.append(li);
  }
}

// ---- the stream -------------------------------------------------------------

function takeSnapshot(s) {
  const newEpoch = s.epoch !== page.epoch;
  page.epoch = s.epoch;
  page.server = s.server;
  page.devices = new Map(s.devices.map((d) => [d.device, d]));
  page.channels = new Map(s.channels.map((c) => [c.key, c]));
  page.rows = new Map();
  page.journal = s.journal;
  renderServer();
  renderDevices();
  renderChannels();
  renderActive();
  renderJournal();
  // Another process of the server: its history is taken afresh.
  if (newEpoch) for (const key of page.trend.keys()) loadHistory(key);
}

function renderServer() {
  const s = $("server");
  s.textContent = page.server ? "" : "the server is not running";
  s.className = page.server ? "server" : "server gone";
}

let stream = null;
function connect() {
  // A stream opened anew names the last event seen, so it resumes.
  const url = page.last ? "events?after=" + encodeURIComponent(page.last) : "events";
  stream = new EventSource(url);
  const link = $("link");
  stream.onopen = () => { link.textContent = "live"; link.className = "link up"; };
  stream.onerror = () => {
    link.textContent = "reconnecting";
    link.className = "link down";
    // The browser tries again by itself unless the server answered with an
    // error; then a new stream is opened a second later.
    if (stream.readyState === EventSource.CLOSED) {
      stream = null;
      setTimeout(connect, 1000);
    }
  };
  const seen = (e) => { if (e.lastEventId) page.last = e.lastEventId; };
  stream.addEventListener("snapshot", (e) => { seen(e); takeSnapshot(JSON.parse(e.data)); });
  stream.addEventListener("device", (e) => {
    seen(e);
    const d = JSON.parse(e.data);
    page.devices.set(d.device, d);
    renderDevices();
  });
  stream.addEventListener("channel", (e) => { seen(e); channelChanged(JSON.parse(e.data)); });
  stream.addEventListener("journal", (e) => {
    seen(e);
    page.journal.push(JSON.parse(e.data));
    if (page.journal.length > kJournalShown) page.journal.splice(0, page.journal.length - kJournalShown);
    renderJournal();
  });
  stream.addEventListener("server", (e) => {
    seen(e);
    page.server = JSON.parse(e.data).running;
    renderServer();
    renderDevices();
  });
}

// ---- the trend --------------------------------------------------------------

async function loadHistory(key) {
  try {
    const r = await fetch("api/history?channel=" + encodeURIComponent(key), {cache: "no-store"});
    if (!r.ok || !page.trend.has(key)) return;
    const h = await r.json();
    const series = page.trend.get(key);
    // Samples the stream brought meanwhile that are newer than the history stay.
    const last = h.t.length ? h.t[h.t.length - 1] : 0;
    const keep = series.t.map((t, i) => [t, series.v[i]]).filter(([t]) => t > last);
    series.t = h.t.concat(keep.map((x) => x[0]));
    series.v = h.v.concat(keep.map((x) => x[1]));
  } catch (e) {
    // The stream's samples still draw; the history comes with the next tick.
  }
}

function pickTrend(key, on) {
  if (on && !page.trend.has(key)) {
    page.trend.set(key, {t: [], v: []});
    loadHistory(key);
  } else if (!on) {
    page.trend.delete(key);
  }
  $("trend-keys").textContent = page.trend.size ? [...page.trend.keys()].join(", ") : "tick channels below to draw them";
}

// Round steps for an axis from lo to hi.
function ticks(lo, hi, count) {
  const raw = (hi - lo) / count;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * mag).find((s) => s >= raw) || raw;
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(+v.toPrecision(12));
  return out;
}

function drawTrend() {
  const canvas = $("trend");
  const g = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height;
  g.fillStyle = "white";
  g.fillRect(0, 0, W, H);
  const span = Number($("window").value) * 1000;
  const now = Date.now();
  const t0 = now - span;
  const keys = [...page.trend.keys()];
  const drawn = {series: [], limits: [], axes: []};
  // One axis per unit, each scaled to its channels' samples and limits.
  const units = new Map();
  keys.forEach((key, index) => {
    const c = page.channels.get(key);
    const unit = c && c.units ? c.units : (c && c.digital ? "state" : "");
    if (!units.has(unit)) units.set(unit, {lo: Infinity, hi: -Infinity, keys: []});
    const u = units.get(unit);
    u.keys.push(key);
    const s = page.trend.get(key);
    for (let i = 0; i < s.t.length; ++i) {
      if (s.v[i] === null || (s.t[i] < t0 && !(i + 1 < s.t.length && s.t[i + 1] >= t0))) continue;
      u.lo = Math.min(u.lo, s.v[i]);
      u.hi = Math.max(u.hi, s.v[i]);
    }
    if (c && c.limits)
      for (const v of Object.values(c.limits))
        if (v !== null) { u.lo = Math.min(u.lo, v); u.hi = Math.max(u.hi, v); }
    drawn.series.push({key, colour: kSeriesColours[index % kSeriesColours.length], unit});
  });
  const axisWidth = 62;
  const left = Math.max(1, units.size) * axisWidth, right = W - 10, top = 10, bottom = H - 28;
  g.strokeStyle = "#999";
  g.strokeRect(left, top, right - left, bottom - top);
  g.font = "11px DejaVu Sans, sans-serif";
  g.fillStyle = "#333";
  // The time axis.
  const tx = (t) => left + (t - t0) / span * (right - left);
  for (let k = 0; k <= 5; ++k) {
    const t = t0 + span * k / 5;
    g.textAlign = k === 0 ? "left" : k === 5 ? "right" : "center";
    g.fillText(new Date(t).toLocaleTimeString([], {hour12: false}), tx(t), H - 10);
  }
  let axis = 0;
  const scale = new Map();
  for (const [unit, u] of units) {
    if (!isFinite(u.lo)) { u.lo = 0; u.hi = 1; }
    if (u.hi - u.lo < 1e-9) { u.lo -= 0.5; u.hi += 0.5; }
    const pad = (u.hi - u.lo) * 0.08;
    const lo = u.lo - pad, hi = u.hi + pad;
    const y = (v) => bottom - (v - lo) / (hi - lo) * (bottom - top);
    scale.set(unit, y);
    const x = (axis + 1) * axisWidth - 4;
    g.strokeStyle = "#666";
    g.beginPath(); g.moveTo(x, top); g.lineTo(x, bottom); g.stroke();
    g.textAlign = "right";
    g.fillStyle = "#333";
    for (const v of ticks(lo, hi, 5)) {
      g.fillText(String(v), x - 4, y(v) + 4);
      g.beginPath(); g.moveTo(x - 3, y(v)); g.lineTo(x, y(v)); g.stroke();
    }
    g.save();
    g.translate(x - 50, (top + bottom) / 2);
    g.rotate(-Math.PI / 2);
    g.textAlign = "center";
    g.fillText(unit || "(no unit)", 0, 0);
    g.restore();
    drawn.axes.push({unit, lo, hi});
    ++axis;
  }
  g.save();
  g.beginPath();
  g.rect(left, top, right - left, bottom - top);
  g.clip();
  for (const s of drawn.series) {
    const c = page.channels.get(s.key);
    const y = scale.get(s.unit);
    // Limit lines, dashed: alarms red, warnings amber.
    if (c && c.limits) {
      for (const [kind, v] of Object.entries(c.limits)) {
        if (v === null) continue;
        g.setLineDash([6, 4]);
        g.strokeStyle = kind.endsWith("alarm") ? "#e00000" : "#e0a000";
        g.lineWidth = 1;
        // On a pixel row's centre, so the line is crisp.
        const ly = Math.round(y(v)) + 0.5;
        g.beginPath(); g.moveTo(left, ly); g.lineTo(right, ly); g.stroke();
        g.setLineDash([]);
        // Whose limit it is, at its right end in the series' colour.
        const name = (c.id || s.key) + " " + kind.replace("_", " ");
        g.fillStyle = s.colour;
        g.textAlign = "right";
        g.fillText(name, right - 4, ly - 3);
        drawn.limits.push({key: s.key, kind, value: v, y: Math.round(y(v))});
      }
    }
    // The samples: a reading holds until the next one; an invalid one
    // leaves a gap until a valid one comes.
    const d = page.trend.get(s.key);
    g.strokeStyle = s.colour;
    g.lineWidth = 2;
    g.beginPath();
    let pen = false, points = 0, gaps = 0;
    for (let i = 0; i < d.t.length; ++i) {
      const next = i + 1 < d.t.length ? d.t[i + 1] : now;
      if (next < t0) continue;
      if (d.v[i] === null) { if (pen) ++gaps; pen = false; continue; }
      const x0 = tx(Math.max(d.t[i], t0)), x1 = tx(Math.min(next, now)), yy = y(d.v[i]);
      if (pen) g.lineTo(x0, yy); else g.moveTo(x0, yy);
      g.lineTo(x1, yy);
      pen = true;
      ++points;
    }
    g.stroke();
    s.points = points;
    s.gaps = gaps;
  }
  g.restore();
  // The legend.
  g.textAlign = "left";
  let lx = left + 8;
  for (const s of drawn.series) {
    const c = page.channels.get(s.key);
    const label = s.key + (c && c.tag ? " " + c.tag : "");
    g.fillStyle = s.colour;
    g.fillRect(lx, top + 6, 14, 4);
    g.fillStyle = "#333";
    g.fillText(label, lx + 18, top + 12);
    lx += g.measureText(label).width + 36;
  }
  // What was drawn, for whoever checks the page.
  canvas.dataset.drawn = JSON.stringify(drawn);
}

// ---- start ------------------------------------------------------------------

$("filter").addEventListener("input", renderChannels);
$("device-filter").addEventListener("change", renderChannels);
$("window").addEventListener("change", drawTrend);
for (const th of $("channels").tHead.rows[0].cells)
  if (th.dataset.sort)
    th.addEventListener("click", () => {
      page.sort = {key: th.dataset.sort, up: page.sort.key === th.dataset.sort ? !page.sort.up : true};
      renderChannels();
    });
setInterval(drawTrend, 1000);
connect();
