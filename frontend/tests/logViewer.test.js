import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { consoleLines, deferred, fails, installFakeShell, messageBoxes, settle } from './fakeShell.js';
import LogViewer from '../src/components/LogViewer.svelte';

const LOG = '[2026-12-16][10:00:00][vlm_print_server][INFO] ✓ Application: started\n';

function button(name) {
  return screen.getByRole('button', { name });
}

function logArea() {
  return document.querySelector('textarea.log-content');
}

function errorBlock() {
  const block = document.querySelector('.log-viewer-body .error');
  return block ? [...block.querySelectorAll('p')].map((p) => p.textContent) : null;
}

function useClipboard(writeText) {
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
}

describe('LogViewer', () => {
  it('reads the log at creation, showing the loading line meanwhile', async () => {
    const log = deferred();
    installFakeShell({ read_log_file: log.answer });
    render(LogViewer);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Application logs');
    expect(document.querySelector('.loading').textContent).toBe('Loading logs...');
    expect(logArea()).toBeNull();
    log.resolve(LOG);
    await settle();
    expect(logArea().value).toBe(LOG);
    expect(logArea().readOnly).toBe(true);
    expect(consoleLines('info')).toContainEqual(['✓ Logs loaded successfully']);
    expect(screen.getAllByRole('button').map((b) => [b.textContent, b.className])).toEqual([
      ['Open log folder', 'btn btn-secondary'],
      ['Copy to clipboard', 'btn btn-secondary'],
      ['Refresh', 'btn btn-secondary'],
      ['Export logs...', 'btn btn-primary'],
    ]);
  });

  it('a failed Refresh shows the core\'s error, and Copy still copies the last good read', async () => {
    const shell = installFakeShell({ read_log_file: LOG });
    render(LogViewer);
    await settle();
    shell.answers.read_log_file = fails('Failed to read log file: No such file or directory (os error 2)');
    await fireEvent.click(button('Refresh'));
    await settle();
    expect(errorBlock()).toEqual(['Error loading logs:', 'Failed to read log file: No such file or directory (os error 2)']);
    expect(logArea()).toBeNull();
    expect(consoleLines('error')).toEqual([
      ['✗ Failed to load logs:', new Error('Failed to read log file: No such file or directory (os error 2)')],
    ]);
    const writeText = vi.fn(async () => {});
    useClipboard(writeText);
    await fireEvent.click(button('Copy to clipboard'));
    await settle();
    expect(writeText).toHaveBeenCalledWith(LOG);
    shell.answers.read_log_file = 'fresh';
    await fireEvent.click(button('Refresh'));
    await settle();
    expect(errorBlock()).toBeNull();
    expect(logArea().value).toBe('fresh');
  });

  it.each([
    ['an empty log', '', async () => {}, '', ['Logs copied to clipboard']],
    ['a log', LOG, async () => {}, LOG, ['Logs copied to clipboard']],
    [
      'a refusing clipboard',
      LOG,
      async () => {
        throw new DOMException('Write permission denied.', 'NotAllowedError');
      },
      LOG,
      ['Failed to copy logs: Write permission denied.'],
    ],
  ])('Copy to clipboard with %s', async (_, log, write, copied, boxes) => {
    const shell = installFakeShell({ read_log_file: log });
    const writeText = vi.fn(write);
    useClipboard(writeText);
    render(LogViewer);
    await settle();
    await fireEvent.click(button('Copy to clipboard'));
    await settle();
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(messageBoxes(shell)).toEqual(boxes);
  });

  it.each([
    ['both calls answer', {}, [], []],
    ['the path cannot be had', { get_log_dir_path: fails('no data folder') }, ['Failed to open log directory: no data folder'], []],
    [
      'the file manager does not start',
      { open_path_in_file_manager: fails('No such file or directory (os error 2)') },
      ['Failed to open log directory: No such file or directory (os error 2)'],
      [{ path: '/home/u/.local/share/com.vellomar.printserver/logs' }],
    ],
  ])('Open log folder when %s', async (_, answers, boxes, opened) => {
    const shell = installFakeShell({
      read_log_file: LOG,
      get_log_dir_path: '/home/u/.local/share/com.vellomar.printserver/logs',
      open_path_in_file_manager: null,
      ...answers,
    });
    render(LogViewer);
    await settle();
    await fireEvent.click(button('Open log folder'));
    await settle();
    expect(messageBoxes(shell)).toEqual(boxes);
    if (boxes.length === 0) {
      expect(shell.callsOf('open_path_in_file_manager')).toEqual([{ path: '/home/u/.local/share/com.vellomar.printserver/logs' }]);
      expect(consoleLines('info')).toContainEqual(['✓ Opened log directory: /home/u/.local/share/com.vellomar.printserver/logs']);
    } else {
      expect(shell.callsOf('open_path_in_file_manager')).toEqual(opened);
      expect(consoleLines('error')[0][0]).toBe('✗ Failed to open log directory:');
    }
  });

  it('closeViewer empties the text', async () => {
    installFakeShell({ read_log_file: LOG });
    const view = render(LogViewer);
    await settle();
    view.component.closeViewer();
    await settle();
    expect(logArea().value).toBe('');
  });
});

describe('Export logs... in the viewer', () => {
  it('writes a fresh read to the chosen path and names it', async () => {
    const shell = installFakeShell({
      read_log_file: LOG,
      'plugin:dialog|save': '/tmp/out.txt',
      write_exported_log: null,
    });
    render(LogViewer);
    await settle();
    shell.answers.read_log_file = `${LOG}later line\n`;
    await fireEvent.click(button('Export logs...'));
    await settle();
    expect(shell.callsOf('plugin:dialog|save')).toEqual([
      { options: { defaultPath: 'vlm-print-server-logs.log', filters: [{ name: 'Log files', extensions: ['log', 'txt'] }] } },
    ]);
    expect(shell.callsOf('write_exported_log')).toEqual([{ path: '/tmp/out.txt', content: `${LOG}later line\n` }]);
    expect(messageBoxes(shell)).toEqual(['Logs exported successfully to:\n/tmp/out.txt']);
    expect(consoleLines('info')).toContainEqual(['✓ Logs exported to: /tmp/out.txt']);
  });

  it.each([
    ['the dialog fails', { 'plugin:dialog|save': fails('no portal') }, 'Failed to export logs: no portal'],
    ['the read fails', { read_log_file: fails('Failed to read log file: gone') }, 'Failed to export logs: Failed to read log file: gone'],
    [
      'the write fails',
      { write_exported_log: fails('Failed to write log file: Permission denied (os error 13)') },
      'Failed to export logs: Failed to write log file: Permission denied (os error 13)',
    ],
  ])('reports a failure when %s', async (_, answers, box) => {
    const shell = installFakeShell({ read_log_file: LOG, 'plugin:dialog|save': '/tmp/out.log', write_exported_log: null });
    render(LogViewer);
    await settle();
    Object.assign(shell.answers, answers);
    await fireEvent.click(button('Export logs...'));
    await settle();
    expect(messageBoxes(shell)).toEqual([box]);
    expect(consoleLines('error').at(-1)[0]).toBe('✗ Failed to export logs:');
  });

  it('a cancelled dialog calls nothing and shows nothing', async () => {
    const shell = installFakeShell({ read_log_file: LOG, 'plugin:dialog|save': null });
    render(LogViewer);
    await settle();
    const before = shell.calls.length;
    await fireEvent.click(button('Export logs...'));
    await settle();
    expect(shell.commandNames().slice(before)).toEqual(['plugin:dialog|save']);
  });
});
