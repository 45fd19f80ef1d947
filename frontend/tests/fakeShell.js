// A stand-in for the window shell's side of the bridge: answers commands from a table, records every
// call, and delivers events to the page the way the shell does.
import { vi } from 'vitest';

export function installFakeShell(answers = {}) {
  const calls = [];
  const subscriptions = [];
  const shell = {
    answers,
    calls,
    // The arguments of every call of `cmd`, in call order.
    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
    commandNames() {
      return calls.map((call) => call.cmd);
    },
    emit(event, payload = null) {
      for (const subscription of subscriptions.filter((s) => s.event === event)) {
        window.__vlmDispatchEvent(subscription.handler, { event, id: subscription.handler, payload });
      }
    },
    subscriptions,
    postMessage: vi.fn(({ cmd, args }) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        subscriptions.push(args);
        return Promise.resolve(args.handler);
      }
      const answer = shell.answers[cmd];
      if (typeof answer !== 'function') return Promise.resolve(answer ?? null);
      try {
        return Promise.resolve(answer(args)).catch((error) => Promise.reject(asShellError(error)));
      } catch (error) {
        return Promise.reject(asShellError(error));
      }
    }),
  };
  window.webkit = { messageHandlers: { invoke: { postMessage: shell.postMessage } } };
  return shell;
}

// The real bridge rejects a failed call with an Error whose message is the core's error text,
// never with the bare text: a page that shows String(error) would show "Error: ..." there.
function asShellError(failure) {
  if (failure instanceof Error) return failure;
  return new Error(typeof failure === 'string' ? failure : String(failure?.message ?? failure));
}

// A command that fails with the core's error text.
export function fails(text) {
  return () => {
    throw text;
  };
}

// A command whose answer the test releases by hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject, answer: () => promise };
}

// Lets pending promise chains and Svelte's updates run.
export async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

export function consoleLines(level) {
  return console[level].mock.calls;
}

export function notifications(shell) {
  return shell.callsOf('plugin:notification|notify').map((args) => args.options);
}

export function messageBoxes(shell) {
  return shell.callsOf('plugin:dialog|message').map((args) => args.message);
}
