// The page's own copy of the window shell's page interface: commands, event subscriptions,
// notifications and message boxes. Nothing of it is offered as a global object.
import { post, registerHandler, unregisterHandler } from './bridge.js';

export function invoke(cmd, args = {}) {
  return post(cmd, args);
}

// Subscribes `handler` to the event `event` from any source; resolves once the shell has confirmed
// the subscription, with a function that ends it.
export async function listen(event, handler) {
  const id = registerHandler(handler);
  try {
    await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
  } catch (error) {
    unregisterHandler(id);
    throw error;
  }
  return () => {
    unregisterHandler(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  };
}

export function isPermissionGranted() {
  return invoke('plugin:notification|is_permission_granted');
}

export function requestPermission() {
  return invoke('plugin:notification|request_permission');
}

// Fire and forget: the page learns nothing of a notification's fate.
export function sendNotification({ title, body }) {
  invoke('plugin:notification|notify', { options: { title, body } }).catch(() => {});
}

export function message(text) {
  return invoke('plugin:dialog|message', { message: text });
}

// Answers the chosen path, or null when the user cancels.
export function save(options) {
  return invoke('plugin:dialog|save', { options });
}

// The page's alert is a native message box; the page goes on without waiting for it to close.
export function alert(text) {
  message(text).catch(() => {});
}
