// The page's two transports to the window shell: WebKit's message handler with its reply (Linux)
// and the WebView2 message channel with call ids (Windows), chosen by what the window offers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The Windows web view's side as the page sees it: postMessage records what the page sends, and
// deliver() posts a message to the page as the shell's PostWebMessageAsJson does.
function installFakeWebView() {
  const target = new EventTarget();
  const webview = {
    sent: [],
    addEventListener: (type, listener) => target.addEventListener(type, listener),
    removeEventListener: (type, listener) => target.removeEventListener(type, listener),
    postMessage: vi.fn((message) => webview.sent.push(structuredClone(message))),
    deliver(message) {
      target.dispatchEvent(new MessageEvent('message', { data: message }));
    },
  };
  window.chrome = { webview };
  return webview;
}

// A fresh copy of the page's interface, so that its state starts anew.
async function loadShell() {
  vi.resetModules();
  return import('../src/lib/shell.js');
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the Windows web view transport', () => {
  let savedWebkit;
  let webview;
  beforeEach(() => {
    savedWebkit = window.webkit;
    delete window.webkit;
    webview = installFakeWebView();
  });
  afterEach(() => {
    window.webkit = savedWebkit;
    delete window.chrome;
  });

  it('sends each call with its own id and settles it by the answer with that id, once', async () => {
    const shell = await loadShell();
    const first = shell.invoke('get_app_version');
    const second = shell.invoke('write_exported_log', { path: 'C:\\x.log', content: 'a' });
    const third = shell.invoke('set_selected_printer', { id: 'QL' });
    expect(webview.sent).toEqual([
      { id: 1, cmd: 'get_app_version', args: {} },
      { id: 2, cmd: 'write_exported_log', args: { path: 'C:\\x.log', content: 'a' } },
      { id: 3, cmd: 'set_selected_printer', args: { id: 'QL' } },
    ]);
    // Answers may come in any order; an answer for no waiting call, or a second one, is ignored.
    webview.deliver({ kind: 'answer', id: 2, error: 'Failed to write log file: denied' });
    webview.deliver({ kind: 'answer', id: 99, value: 'stray' });
    webview.deliver({ kind: 'answer', id: 1, value: '1.0.2' });
    webview.deliver({ kind: 'answer', id: 1, value: 'again' });
    webview.deliver({ kind: 'answer', id: 3, value: null });
    webview.deliver('not a message of the shell');
    await expect(first).resolves.toBe('1.0.2');
    await expect(second).rejects.toBe('Failed to write log file: denied');
    await expect(third).resolves.toBeNull();
  });

  it('delivers events to the handler of their subscription until it ends', async () => {
    const shell = await loadShell();
    const seen = [];
    const subscribing = shell.listen('view-logs', (event) => seen.push(event));
    const [call] = webview.sent;
    expect(call.cmd).toBe('plugin:event|listen');
    expect(call.args).toEqual({ event: 'view-logs', target: { kind: 'Any' }, handler: 1 });
    webview.deliver({ kind: 'answer', id: call.id, value: 1 });
    const unlisten = await subscribing;

    const event = { event: 'view-logs', id: 1, payload: null };
    webview.deliver({ kind: 'event', handler: 1, event });
    webview.deliver({ kind: 'event', handler: 2, event: { event: 'other', id: 2, payload: 1 } });
    expect(seen).toEqual([event]);

    const ending = unlisten();
    const last = webview.sent.at(-1);
    expect(last.cmd).toBe('plugin:event|unlisten');
    expect(last.args).toEqual({ event: 'view-logs', eventId: 1 });
    webview.deliver({ kind: 'answer', id: last.id, value: null });
    await ending;
    webview.deliver({ kind: 'event', handler: 1, event });
    expect(seen).toHaveLength(1);
  });

  it('fails a subscription that the shell refuses and keeps no handler for it', async () => {
    const shell = await loadShell();
    const seen = [];
    const subscribing = shell.listen('log://log', (event) => seen.push(event));
    webview.deliver({ kind: 'answer', id: 1, error: 'plugin:event|listen refused' });
    await expect(subscribing).rejects.toBe('plugin:event|listen refused');
    webview.deliver({ kind: 'event', handler: 1, event: { event: 'log://log', id: 1, payload: {} } });
    await settle();
    expect(seen).toEqual([]);
  });
});

describe('the WebKit transport', () => {
  it('answers a call with the promise of the message handler and takes events by dispatch', async () => {
    const replies = { get_app_version: Promise.resolve('1.0.2'), broken: Promise.reject('it broke') };
    replies.broken.catch(() => {});
    const postMessage = vi.fn(({ cmd }) => replies[cmd] ?? Promise.resolve(cmd === 'plugin:event|listen' ? 1 : null));
    window.webkit = { messageHandlers: { invoke: { postMessage } } };
    // Where both are offered, WebKit's handler is the shell's.
    window.chrome = { webview: installFakeWebView() };
    try {
      const shell = await loadShell();
      await expect(shell.invoke('get_app_version')).resolves.toBe('1.0.2');
      await expect(shell.invoke('broken', { a: 1 })).rejects.toBe('it broke');
      expect(postMessage.mock.calls.map(([message]) => message)).toEqual([
        { cmd: 'get_app_version', args: {} },
        { cmd: 'broken', args: { a: 1 } },
      ]);
      const seen = [];
      await shell.listen('export-logs', (event) => seen.push(event));
      window.__vlmDispatchEvent(1, { event: 'export-logs', id: 1, payload: null });
      expect(seen).toEqual([{ event: 'export-logs', id: 1, payload: null }]);
      expect(window.chrome.webview.sent).toEqual([]);
    } finally {
      delete window.chrome;
    }
  });
});

describe('a window that offers no shell', () => {
  let savedWebkit;
  beforeEach(() => {
    savedWebkit = window.webkit;
    delete window.webkit;
  });
  afterEach(() => {
    window.webkit = savedWebkit;
  });

  it('fails every call', async () => {
    const shell = await loadShell();
    await expect(shell.invoke('get_app_version')).rejects.toThrow('The window shell is not available');
  });
});
