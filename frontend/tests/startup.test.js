import { describe, expect, it, vi } from 'vitest';
import { consoleLines, installFakeShell } from './fakeShell.js';
import { initNotifications, logToConsole, runStartupTasks, stripEscapes } from '../src/lib/startup.js';

describe('the console bridge for the core\'s log records', () => {
  it.each([
    ['colour codes', '\u001b[32m✓ Application: started\u001b[0m', '✓ Application: started'],
    ['several parameters', '\u001b[1;31merror\u001b[0m text', 'error text'],
    ['a CSI introducer', '\u009b33mwarn', 'warn'],
    ['an escape without a bracket', 'a\u001bMb', 'ab'],
    ['plain text', '[2026-12-16][10:00:00][vlm_print_server][INFO] plain', '[2026-12-16][10:00:00][vlm_print_server][INFO] plain'],
  ])('removes %s', (_, message, expected) => {
    expect(stripEscapes(message)).toBe(expected);
  });

  it.each([
    [1, 'log'],
    [2, 'debug'],
    [3, 'info'],
    [4, 'warn'],
    [5, 'error'],
    [0, 'log'],
    [9, 'log'],
  ])('level %i goes to console.%s', (level, method) => {
    logToConsole({ level, message: '\u001b[0mline' });
    expect(consoleLines(method)).toEqual([['line']]);
  });
});

describe('runStartupTasks', () => {
  it('reports each failure by its label once every task has ended', async () => {
    let release;
    const slow = new Promise((resolve) => (release = resolve));
    const ran = [];
    const done = runStartupTasks([
      ['first', () => Promise.reject(new Error('refused'))],
      ['second', () => ran.push('second')],
      ['third', () => slow],
      ['fourth', () => {
        throw 'thrown';
      }],
    ]);
    await Promise.resolve();
    expect(consoleLines('error')).toEqual([]);
    release();
    await done;
    expect(ran).toEqual(['second']);
    expect(consoleLines('error')).toEqual([
      ['first failed:', new Error('refused')],
      ['fourth failed:', 'thrown'],
    ]);
  });
});

describe('initNotifications', () => {
  it.each([
    ['granted: no request', true, []],
    ['not granted: a request', false, [{}]],
  ])('%s', async (_, granted, requests) => {
    vi.resetModules();
    const shell = installFakeShell({
      'plugin:notification|is_permission_granted': granted,
      'plugin:notification|request_permission': 'denied',
    });
    const { initNotifications: init } = await import('../src/lib/startup.js');
    await init();
    expect(shell.callsOf('plugin:notification|request_permission')).toEqual(requests);
  });

  it('fails when the shell refuses, for the start-up report', async () => {
    installFakeShell({ 'plugin:notification|is_permission_granted': () => Promise.reject('not allowed') });
    await expect(initNotifications()).rejects.toThrow(new Error('not allowed'));
  });
});
