import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { consoleLines, deferred, fails, installFakeShell, notifications, settle } from './fakeShell.js';
import { selectedPrinter } from '../src/lib/stores.js';
import Header from '../src/components/Header.svelte';
import IpAddressBanner from '../src/components/IpAddressBanner.svelte';
import PrinterList from '../src/components/PrinterList.svelte';

const PRINTERS = [
  { id: 'Brother QL-820NWB', name: 'Brother QL-820NWB', system_name: 'Brother QL-820NWB', driver_name: 'Brother QL' },
  { id: 'Office Laser', name: 'Office Laser', system_name: 'Office Laser', driver_name: 'PCL6' },
];

beforeEach(() => {
  selectedPrinter.set(null);
});

describe('Header', () => {
  it.each([
    [false, 'Open settings', 'fa-gear', 'settings'],
    [true, 'Close', 'fa-xmark', 'close'],
  ])('with showCloseButton %s offers "%s"', async (showCloseButton, name, icon, pressed) => {
    const presses = [];
    render(Header, {
      showCloseButton,
      onsettingsclick: () => presses.push('settings'),
      oncloseclick: () => presses.push('close'),
    });
    const button = screen.getByRole('button', { name });
    expect(button.className).toContain('btn-fab');
    expect(button.querySelector('i').className).toContain(icon);
    expect(screen.getAllByRole('button')).toHaveLength(1);
    await fireEvent.click(button);
    expect(presses).toEqual([pressed]);
  });
});

describe('IpAddressBanner', () => {
  it('shows the heading alone until the address arrives', async () => {
    const address = deferred();
    installFakeShell({ get_ip_address: address.answer });
    render(IpAddressBanner);
    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading.textContent).toBe('IP Address: ');
    address.resolve('192.168.1.20');
    await settle();
    expect(heading.textContent).toBe('IP Address: 192.168.1.20');
    expect(heading.classList.contains('text-error')).toBe(false);
  });

  it('shows "Unable to fetch IP" in the error colour when the call fails', async () => {
    installFakeShell({ get_ip_address: fails('no address') });
    render(IpAddressBanner);
    await settle();
    const heading = screen.getByRole('heading', { level: 1 });
    expect(heading.textContent).toBe('IP Address: Unable to fetch IP');
    expect(heading.classList.contains('text-error')).toBe(true);
    expect(consoleLines('error')).toEqual([['Failed to get IP address:', new Error('no address')]]);
  });
});

function rows() {
  return [...document.querySelectorAll('tbody tr')].map((row) => ({
    name: row.querySelector('.name').textContent,
    check: !!row.querySelector('.fa-check'),
    hint: row.querySelector('.helper-text')?.textContent ?? null,
    button: row.querySelector('button').textContent,
    disabled: row.querySelector('button').disabled,
  }));
}

// The element's classes without the ones Svelte adds for scoped styles.
function ownClasses(element) {
  return [...element.classList].filter((name) => !name.startsWith('svelte-')).join(' ');
}

function emptyState() {
  const state = document.querySelector('.empty-state');
  if (!state) return null;
  return [ownClasses(state.querySelector('i')), state.querySelector('h3').textContent, state.querySelector('p').textContent];
}

const EMPTY = [
  'fa-solid fa-print',
  'No printers found',
  'Click the refresh button or make sure your computer is connected to a printer.',
];

describe('PrinterList', () => {
  it('shows the empty state while the first list loads, with the button refreshing', async () => {
    const list = deferred();
    installFakeShell({ get_all_printers: list.answer });
    render(PrinterList);
    const button = screen.getByRole('button', { name: 'Refreshing...' });
    expect(button.disabled).toBe(true);
    expect(button.querySelector('i').classList.contains('fa-spin')).toBe(true);
    expect(emptyState()).toEqual(EMPTY);
    list.resolve(JSON.stringify(PRINTERS));
    await settle();
    expect(button.textContent.trim()).toBe('Refresh');
    expect(button.disabled).toBe(false);
    expect(button.querySelector('i').classList.contains('fa-spin')).toBe(false);
    expect(rows().map((row) => row.name)).toEqual(['Brother QL-820NWB', 'Office Laser']);
    expect([...document.querySelectorAll('thead th')].map((th) => th.textContent)).toEqual(['Printer name', 'Actions']);
  });

  it.each([
    ['no printers', { get_all_printers: '[]' }, []],
    ['a failing call', { get_all_printers: fails('enumeration failed') }, ['Failed to fetch printers:']],
    ['an answer that is not JSON', { get_all_printers: '<html>' }, ['Failed to fetch printers:']],
  ])('shows the empty state for %s, the refresh button usable', async (_, answers, errors) => {
    installFakeShell(answers);
    render(PrinterList);
    await settle();
    expect(emptyState()).toEqual(EMPTY);
    expect(screen.getByRole('button', { name: 'Refresh' }).disabled).toBe(false);
    expect(consoleLines('error').map((line) => line[0])).toEqual(errors);
  });

  it('keeps the rows shown so far until the refresh is answered', async () => {
    const shell = installFakeShell({ get_all_printers: JSON.stringify(PRINTERS) });
    render(PrinterList);
    await settle();
    const pending = deferred();
    shell.answers.get_all_printers = pending.answer;
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Refreshing...' }).disabled).toBe(true);
    expect(rows().map((row) => row.name)).toEqual(['Brother QL-820NWB', 'Office Laser']);
    expect(emptyState()).toBeNull();
    pending.resolve(JSON.stringify(PRINTERS.slice(1)));
    await settle();
    expect(rows().map((row) => row.name)).toEqual(['Office Laser']);
  });

  it('a refresh that fails after a good one empties the table', async () => {
    const shell = installFakeShell({ get_all_printers: JSON.stringify(PRINTERS) });
    render(PrinterList);
    await settle();
    expect(rows()).toHaveLength(2);
    shell.answers.get_all_printers = fails('spooler stopped');
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(rows()).toHaveLength(0);
    expect(emptyState()).toEqual(EMPTY);
  });

  it.each([
    ['no choice stored', null, [], [false, false]],
    ['a listed choice', 'Office Laser', [{ id: 'Office Laser' }], [false, true]],
    ['a choice no longer listed', 'Gone Printer', [{ id: 'Gone Printer' }], [false, false]],
  ])('with %s: sends it at creation and marks its row', async (_, stored, sent, marked) => {
    if (stored) localStorage.setItem('selected_printer', stored);
    selectedPrinter.set(stored);
    const shell = installFakeShell({ get_all_printers: JSON.stringify(PRINTERS) });
    render(PrinterList);
    await settle();
    expect(shell.callsOf('set_selected_printer')).toEqual(sent);
    expect(rows().map((row) => row.check)).toEqual(marked);
    expect(rows().map((row) => row.button)).toEqual(marked.map((m) => (m ? 'Selected' : 'Select')));
  });

  it('writes a failed start-up sync to the console only', async () => {
    localStorage.setItem('selected_printer', 'Office Laser');
    const shell = installFakeShell({ get_all_printers: '[]', set_selected_printer: fails('poisoned') });
    render(PrinterList);
    await settle();
    expect(consoleLines('error')).toEqual([['Failed to sync selected printer on startup:', new Error('poisoned')]]);
    expect(notifications(shell)).toEqual([]);
  });

  it('selecting marks the new row at once, unmarks the old one and names the id', async () => {
    const shell = installFakeShell({ get_all_printers: JSON.stringify(PRINTERS) });
    render(PrinterList);
    await settle();
    await fireEvent.click(screen.getAllByRole('button', { name: 'Select' })[0]);
    expect(rows()[0]).toEqual({
      name: 'Brother QL-820NWB',
      check: true,
      hint: 'Configure and test in settings',
      button: 'Selected',
      disabled: true,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Select' }));
    expect(rows()).toEqual([
      { name: 'Brother QL-820NWB', check: false, hint: null, button: 'Select', disabled: false },
      { name: 'Office Laser', check: true, hint: 'Configure and test in settings', button: 'Selected', disabled: true },
    ]);
    expect(localStorage.getItem('selected_printer')).toBe('Office Laser');
    expect(shell.callsOf('set_selected_printer')).toEqual([{ id: 'Brother QL-820NWB' }, { id: 'Office Laser' }]);
    expect(notifications(shell)).toEqual([
      { title: 'Printer selected', body: 'Selected printer: Brother QL-820NWB' },
      { title: 'Printer selected', body: 'Selected printer: Office Laser' },
    ]);
  });

  it('reports a choice that cannot be stored', async () => {
    const shell = installFakeShell({ get_all_printers: JSON.stringify(PRINTERS) });
    render(PrinterList);
    await settle();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    });
    await fireEvent.click(screen.getAllByRole('button', { name: 'Select' })[1]);
    expect(notifications(shell)).toEqual([
      { title: 'Selection error', body: 'Failed to select printer: The quota has been exceeded.' },
    ]);
    expect(consoleLines('error')[0][0]).toBe('Printer selection error:');
    expect(rows().map((row) => row.check)).toEqual([false, false]);
  });
});
