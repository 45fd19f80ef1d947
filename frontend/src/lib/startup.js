// The root's start-up tasks: the console bridge for the core's log records, the notification
// permission, the print service, the version and the menus' events.
import { invoke, isPermissionGranted, listen, requestPermission } from './shell.js';
import { exportLogsOnEvent } from './logExport.js';

const ESCAPE_SEQUENCE = /(?:\u001b\[|\u001b|\u009b)[0-9;]*[\s\S]/g;

export function stripEscapes(text) {
  return String(text).replace(ESCAPE_SEQUENCE, '');
}

const CONSOLE_BY_LEVEL = { 1: 'log', 2: 'debug', 3: 'info', 4: 'warn', 5: 'error' };

export function logToConsole({ level, message }) {
  const method = CONSOLE_BY_LEVEL[level] ?? 'log';
  console[method](stripEscapes(message));
}

export function initLogs() {
  return listen('log://log', (event) => logToConsole(event.payload ?? {}));
}

let permissionGranted;

export async function initNotifications() {
  if (permissionGranted === undefined) permissionGranted = await isPermissionGranted();
  if (!permissionGranted) permissionGranted = (await requestPermission()) === 'granted';
}

export function initServer() {
  return invoke('init_server');
}

export async function setupEventListeners(showLogViewer) {
  await listen('view-logs', () => {
    console.info('View logs requested');
    showLogViewer();
  });
  await listen('export-logs', () => exportLogsOnEvent());
}

// Starts the tasks side by side; once all have ended, each failure is reported on the console.
export async function runStartupTasks(tasks) {
  const outcomes = await Promise.allSettled(tasks.map(([, task]) => new Promise((resolve) => resolve(task()))));
  outcomes.forEach((outcome, index) => {
    if (outcome.status === 'rejected') console.error(`${tasks[index][0]} failed:`, outcome.reason);
  });
}
