// Fixture front end: calls one command and shows the events this window receives.
const label = window.velmorrithWindow || "main";
document.getElementById("window").textContent = label;

async function invoke(command, args = {}) {
  const res = await fetch(`/ipc/${command}`, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", "X-Velmorrith-Window": label },
    body: JSON.stringify(args),
  });
  const value = await res.json();
  if (!res.ok) throw new Error(typeof value === "string" ? value : JSON.stringify(value));
  return value;
}

function log(text) {
  const li = document.createElement("li");
  li.textContent = text;
  document.getElementById("log").appendChild(li);
}

const events = new WebSocket(`ws://${location.host}/events?window=${encodeURIComponent(label)}`);
events.onmessage = (m) => {
  const { event, payload } = JSON.parse(m.data);
  log(`${event}: ${JSON.stringify(payload)}`);
  document.body.dataset.lastEvent = event;
};
events.onopen = async () => {
  try {
    const active = await invoke("capture_session_is_active");
    document.getElementById("active").textContent = String(active);
    document.body.dataset.active = String(active);
    if (label === "live-compact") await invoke("live_compact_window_update", { update: { from: "fixture" } });
  } catch (e) {
    document.getElementById("active").textContent = `error: ${e.message}`;
  }
};
