// The transport between this page and the window shell. Everything that depends on how the shell
// carries a call or an event lives in this file; shell.js builds the page interface on top of it.
//
// A call goes to the "invoke" script message handler as {cmd, args}; the shell answers the returned
// promise with the command's JSON value, or rejects it with the error text.
// An event handler is registered under a numeric id; the shell delivers an event by evaluating
// `window.__vlmDispatchEvent(id, {event, id, payload})` in the page.

const handlers = new Map();
let nextHandlerId = 1;

export function post(cmd, args) {
  const channel = window.webkit?.messageHandlers?.invoke;
  if (!channel) return Promise.reject(new Error('The window shell is not available'));
  return channel.postMessage({ cmd, args });
}

export function registerHandler(handler) {
  const id = nextHandlerId++;
  handlers.set(id, handler);
  return id;
}

export function unregisterHandler(id) {
  handlers.delete(id);
}

function dispatch(id, event) {
  const handler = handlers.get(id);
  if (handler) handler(event);
}

Object.defineProperty(window, '__vlmDispatchEvent', { value: dispatch, configurable: true });
