// A stand-in for the front end until the real page is built: it starts the print service and
// shows the program's version, both through the shell's bridge.
function invoke(cmd, args = {}) {
  return window.webkit.messageHandlers.invoke.postMessage({ cmd, args });
}

function line(id, text) {
  const p = document.createElement("p");
  p.id = id;
  p.textContent = text;
  document.getElementById("app").append(p);
  return p;
}

async function start() {
  const heading = document.createElement("h1");
  heading.textContent = "Vellomar - Print Server";
  document.getElementById("app").append(heading);
  const server = line("server", "Starting the print service...");
  const version = line("version", "");
  try {
    server.textContent = await invoke("init_server");
  } catch (error) {
    server.textContent = `Print service: ${error}`;
  }
  try {
    version.textContent = `Version ${await invoke("get_app_version")}`;
  } catch (error) {
    version.textContent = `Version unknown: ${error}`;
  }
}

start();
