// Fixture front end: calls one command and shows the events this window receives.
const label = window.velmorrithWindow || "main";
document.getElementById("window").textContent = label;

// The shell's bridge holds this window's token and sends it with every call.
const invoke = (command, args = {}) => window.velmorrith.invoke(command, args);

function log(text) {
  const li = document.createElement("li");
  li.textContent = text;
  document.getElementById("log").appendChild(li);
}

const events = window.velmorrith.listen((event, payload) => {
  log(`${event}: ${JSON.stringify(payload)}`);
  document.body.dataset.lastEvent = event;
});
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
