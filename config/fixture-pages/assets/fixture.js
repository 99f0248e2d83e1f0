// Stand-in for the web UI's bundle: shows that the bridge is there and records the events it
// hears, so that tests driving the real window can read them back.
const ipc = window.__PLUMEROUTE_IPC__;
window.__fixtureEvents = [];
for (const name of ["migration-progress", "migration-log", "oauth-callback"]) {
  ipc.listen(name, (payload) => window.__fixtureEvents.push({ event: name, payload }));
}
document.getElementById("status").textContent = ipc ? "bridge ready" : "no bridge";
