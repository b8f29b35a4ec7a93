// Stand-in web UI: live CPU, memory and network figures from the event
// stream and a table of the busiest processes. Data reaches the page only
// through textContent (process names are chosen by any local user), and
// nothing is loaded from outside this folder.

const PROCESS_REFRESH_MS = 3000;
const RECONNECT_DELAY_MS = 3000;
const PROCESS_LIMIT = 10;

const byId = (id) => document.getElementById(id);

function setText(id, text) {
  byId(id).textContent = text;
}

function formatNumber(value, digits) {
  const number = Number(value);
  return Number.isFinite(number) ? number.toFixed(digits) : "–";
}

function setBar(id, percent) {
  const number = Number(percent);
  const clamped = Number.isFinite(number) ? Math.min(100, Math.max(0, number)) : 0;
  byId(id).style.width = `${clamped}%`;
}

function setConnection(state) {
  const element = byId("connection");
  const labels = { connected: "Connected", reconnecting: "Reconnecting…", connecting: "Connecting…" };
  element.textContent = labels[state];
  element.className = `state state-${state}`;
}

// The service answers 403 {"error":"first_run_required"} until the owner
// has filled in the setup form.
async function redirectIfFirstRun(response) {
  if (response.status !== 403) return false;
  try {
    const body = await response.json();
    if (body && body.error === "first_run_required") {
      window.location.assign("/first-run");
      return true;
    }
  } catch (_) {
    // Not JSON: not the first-run answer.
  }
  return false;
}

function showSensors(sensors) {
  const cpu = sensors.cpu || {};
  setText("cpu-usage", formatNumber(cpu.utilizationPercent, 1));
  setBar("cpu-bar", cpu.utilizationPercent);

  const ram = sensors.ram || {};
  setText("ram-usage", formatNumber(ram.utilizationPercent, 1));
  setBar("ram-bar", ram.utilizationPercent);
  setText("ram-available", ram.availableMb !== undefined ? String(ram.availableMb) : "–");

  const adapters = Array.isArray(sensors.networkAdapters) ? sensors.networkAdapters : [];
  const tile = byId("adapter-tile");
  if (adapters.length === 0) {
    tile.hidden = true;
    return;
  }
  // The first connected adapter; a down one (ifb0 at 0 Mbit/s) says nothing.
  const adapter = adapters.find((candidate) => candidate.isConnected === true) || adapters[0];
  tile.hidden = false;
  setText("adapter-name", String(adapter.adapterName || adapter.adapterId || "Adapter"));
  setText("adapter-down", formatNumber(adapter.downloadMbps, 2));
  setText("adapter-up", formatNumber(adapter.uploadMbps, 2));
}

let stream = null;

function connectStream() {
  setConnection(stream ? "reconnecting" : "connecting");
  stream = new EventSource("/api/stream");
  stream.onopen = () => setConnection("connected");
  stream.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (_) {
      return;
    }
    if (message && message.sensors) {
      setConnection("connected");
      showSensors(message.sensors);
    }
  };
  stream.onerror = () => {
    setConnection("reconnecting");
    if (stream.readyState === EventSource.CLOSED) {
      // The browser gives up on a refused stream (for instance 403 before
      // the setup form); ask again later, and check for the first-run gate.
      stream.close();
      fetch("/api/processes/cpu?limit=1", { cache: "no-store" })
        .then(redirectIfFirstRun)
        .catch(() => {});
      window.setTimeout(connectStream, RECONNECT_DELAY_MS);
    }
  };
}

function processRow(process) {
  const row = document.createElement("tr");
  const cells = [
    [String(process.name ?? ""), false],
    [String(process.pid ?? ""), true],
    [formatNumber(process.cpuPercent, 1), true],
    // The rows carry the working set in MiB × 1024.
    [process.memoryMb !== undefined ? `${Math.round(process.memoryMb / 1024)} MB` : "–", true],
  ];
  for (const [text, numeric] of cells) {
    const cell = document.createElement("td");
    cell.textContent = text;
    if (numeric) cell.className = "num";
    row.appendChild(cell);
  }
  return row;
}

async function refreshProcesses() {
  try {
    const response = await fetch(`/api/processes/cpu?limit=${PROCESS_LIMIT}`, { cache: "no-store" });
    if (await redirectIfFirstRun(response)) return;
    if (!response.ok) {
      setText("processes-note", `Process list not available (HTTP ${response.status}).`);
      return;
    }
    const body = await response.json();
    const processes = Array.isArray(body.processes) ? body.processes : [];
    byId("processes").replaceChildren(...processes.map(processRow));
    setText("processes-note", processes.length === 0 ? "No process data yet." : "");
  } catch (_) {
    setText("processes-note", "Process list not available.");
  } finally {
    window.setTimeout(refreshProcesses, PROCESS_REFRESH_MS);
  }
}

connectStream();
refreshProcesses();
