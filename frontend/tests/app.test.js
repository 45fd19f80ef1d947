import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { consoleLines, fails, installFakeShell, messageBoxes, settle } from './fakeShell.js';
import { DEFAULT_PRINTER_SETTINGS, printerSettings, selectedPrinter } from '../src/lib/stores.js';
import App from '../src/App.svelte';

const CORE = {
  get_app_version: '1.0.2',
  get_ip_address: '192.168.1.20',
  get_all_printers: '[]',
  init_server: 'Web server started in new thread',
  read_log_file: 'a log line\n',
  'plugin:notification|is_permission_granted': true,
};

beforeEach(() => {
  selectedPrinter.set(null);
  printerSettings.update(() => ({ ...DEFAULT_PRINTER_SETTINGS }));
});

async function start(answers = {}) {
  const shell = installFakeShell({ ...CORE, ...answers });
  render(App);
  await settle();
  return shell;
}

function footer() {
  return document.querySelector('footer').textContent.trim();
}

describe('App', () => {
  it('starts the service, subscribes to the three events and shows the version', async () => {
    const shell = await start();
    expect(shell.callsOf('init_server')).toEqual([{}]);
    expect(shell.subscriptions.map((s) => [s.event, s.target])).toEqual([
      ['log://log', { kind: 'Any' }],
      ['view-logs', { kind: 'Any' }],
      ['export-logs', { kind: 'Any' }],
    ]);
    expect(footer()).toBe('v1.0.2');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('IP Address: 192.168.1.20');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(consoleLines('error')).toEqual([]);
  });

  it.each([
    ['loadAppVersion', { get_app_version: fails('no version') }, 'no version'],
    ['initServer', { init_server: fails('refused') }, 'refused'],
  ])('reports a failing %s on the console only', async (label, answers, reason) => {
    await start(answers);
    expect(consoleLines('error')).toEqual([[`${label} failed:`, new Error(reason)]]);
    if (label === 'loadAppVersion') expect(footer()).toBe('v');
  });

  it('follows the system preference at start when no theme is stored', async () => {
    window.matchMedia = vi.fn(() => ({ matches: true }));
    await start();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('copies the core\'s log records to the console at their level', async () => {
    const shell = await start();
    shell.emit('log://log', { message: '[..][WARN] \u001b[33m⚠ Print server: port in use\u001b[0m', level: 4 });
    shell.emit('log://log', { message: '[..][INFO] ✓ Print server: listening', level: 3 });
    expect(consoleLines('warn')).toEqual([['[..][WARN] ⚠ Print server: port in use']]);
    expect(consoleLines('info')).toContainEqual(['[..][INFO] ✓ Print server: listening']);
  });

  it('"view-logs" shows one log viewer however often it comes, and Close brings the main area back anew', async () => {
    const shell = await start();
    expect(shell.callsOf('get_ip_address')).toHaveLength(1);
    shell.emit('view-logs');
    shell.emit('view-logs');
    await settle();
    expect(document.querySelectorAll('.log-viewer-container')).toHaveLength(1);
    expect(shell.callsOf('read_log_file')).toHaveLength(1);
    expect(consoleLines('info').filter((line) => line[0] === 'View logs requested')).toHaveLength(2);
    expect(document.querySelector('.main-area')).toBeNull();
    expect(footer()).toBe('v1.0.2');

    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await settle();
    expect(document.querySelector('.log-viewer-container')).toBeNull();
    expect(shell.callsOf('get_ip_address')).toHaveLength(2);
    expect(shell.callsOf('get_all_printers')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Open settings' })).toBeTruthy();

    shell.emit('view-logs');
    await settle();
    expect(shell.callsOf('read_log_file')).toHaveLength(2);
  });

  it('the drawer opens from the header and closes again, the keyboard back on the gear', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await start();
    const gear = screen.getByRole('button', { name: 'Open settings' });
    // As a keyboard user opens it: the gear has the keyboard when it is pressed.
    gear.focus();
    await fireEvent.click(gear);
    expect(screen.getByRole('dialog', { name: 'Settings' }).contains(document.activeElement)).toBe(true);
    await fireEvent.keyDown(window, { key: 'Escape' });
    await vi.advanceTimersByTimeAsync(300);
    expect(document.querySelector('.settings-panel')).toBeNull();
    expect(document.activeElement).toBe(gear);
  });

  it('the theme switch turns the page dark and stores the choice', async () => {
    await start();
    await fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    await fireEvent.click(screen.getByRole('checkbox'));
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(localStorage.getItem('app_theme')).toBe('dark');
    expect(screen.getByRole('checkbox').checked).toBe(true);
  });

  it.each([
    ['with the viewer closed', false],
    ['with the viewer shown', true],
  ])('"export-logs" %s exports without touching the viewer', async (_, viewerShown) => {
    const shell = await start({ 'plugin:dialog|save': '/tmp/app.log', write_exported_log: null });
    if (viewerShown) shell.emit('view-logs');
    await settle();
    const reads = shell.callsOf('read_log_file').length;
    shell.emit('export-logs');
    await settle();
    expect(consoleLines('info')).toContainEqual(['Export logs requested']);
    expect(shell.callsOf('plugin:dialog|save')).toEqual([
      { options: { defaultPath: 'vlm-print-server-logs.log', filters: [{ name: 'Log Files', extensions: ['log', 'txt'] }] } },
    ]);
    expect(shell.callsOf('read_log_file')).toHaveLength(reads + 1);
    expect(shell.callsOf('write_exported_log')).toEqual([{ path: '/tmp/app.log', content: 'a log line\n' }]);
    expect(messageBoxes(shell)).toEqual(['Logs exported successfully!']);
    expect(consoleLines('info')).toContainEqual(['✓ Logs exported successfully to: /tmp/app.log']);
    expect(!!document.querySelector('.log-viewer-container')).toBe(viewerShown);
  });

  it.each([
    ['a cancelled dialog', { 'plugin:dialog|save': null }, []],
    ['a failed write', { 'plugin:dialog|save': '/x.log', write_exported_log: fails('Failed to write log file: disk full') }, ['Failed to export logs: Failed to write log file: disk full']],
  ])('"export-logs" with %s', async (_, answers, boxes) => {
    const shell = await start(answers);
    shell.emit('export-logs');
    await settle();
    expect(messageBoxes(shell)).toEqual(boxes);
  });
});
