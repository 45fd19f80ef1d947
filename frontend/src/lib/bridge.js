// The transport between this page and the window shell. Everything that depends on how the shell
// carries a call or an event lives in this file; shell.js builds the page interface on top of it.
// The transport is chosen, call by call, by what the window offers:
//
// WebKit (the Linux shell): a call goes to the "invoke" script message handler as {cmd, args}; the
// shell answers the returned promise with the command's JSON value, or rejects it with the error
// text. An event reaches the page as `window.__vlmDispatchEvent(id, {event, id, payload})`.
//
// WebView2 (the Windows shell): a call goes through `window.chrome.webview.postMessage` as
// {id, cmd, args}; the shell posts back {kind: "answer", id, value} or {kind: "answer", id, error},
// once. An event arrives as {kind: "event", handler, event: {event, id, payload}}.
//
// An event handler is registered under a numeric id, which the subscription names.

const handlers = new Map();
let nextHandlerId = 1;

// Calls over the WebView2 channel that wait for their answer, by call id.
const pending = new Map();
let nextCallId = 1;
let heard = null;

function receive(message) {
  if (!message || typeof message !== 'object') return;
  if (message.kind === 'answer') {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (Object.hasOwn(message, 'error')) call.reject(message.error);
    else call.resolve(message.value);
  } else if (message.kind === 'event') {
    dispatch(message.handler, message.event);
  }
}

function postToWebView(webview, cmd, args) {
  if (heard !== webview) {
    heard = webview;
    webview.addEventListener('message', (event) => receive(event.data));
  }
  const id = nextCallId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      webview.postMessage({ id, cmd, args });
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
}

export function post(cmd, args) {
  const webkit = window.webkit?.messageHandlers?.invoke;
  if (webkit) return webkit.postMessage({ cmd, args });
  const webview = window.chrome?.webview;
  if (webview) return postToWebView(webview, cmd, args);
  return Promise.reject(new Error('The window shell is not available'));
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
