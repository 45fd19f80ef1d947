// The paper sizes of a printer, as the core lists them, and the automatic choice of the printer's
// default paper when the stored one is not among them.
import { get } from 'svelte/store';
import { invoke } from './shell.js';
import { printerSettings } from './stores.js';

// Keeps the first entry of each name, in the driver's order.
export function dropDuplicateNames(sizes) {
  const seen = new Set();
  const kept = [];
  for (const size of sizes) {
    if (seen.has(size.name)) {
      console.warn(`Duplicate media size found: ${size.name}, skipping`);
      continue;
    }
    seen.add(size.name);
    kept.push(size);
  }
  return kept;
}

function withPaper(record, name, paperId) {
  const next = { ...record, mediaSize: name };
  if (paperId === undefined || paperId === null) delete next.paperId;
  else next.paperId = paperId;
  return next;
}

// Sets `mediaSize` and the `paperId` that belongs to it in the current list.
export function selectMediaSize(sizes, name) {
  const paperId = sizes.find((size) => size.name === name)?.paper_id ?? undefined;
  printerSettings.update((record) => withPaper(record, name, paperId));
  console.info(`Media size selected: ${name}, paper_id: ${paperId}`);
}

// Answers the printer's paper sizes without repeated names, or an empty list when they cannot be
// had. A stored size that this printer lacks gives way to the printer's default paper.
export async function loadMediaSizes(printerId) {
  try {
    const answer = JSON.parse(await invoke('get_printer_media_sizes', { printerId }));
    const sizes = dropDuplicateNames(answer);
    console.info(
      'Loaded media sizes:',
      sizes.map((size) => ({ ...size })),
    );
    const stored = get(printerSettings)?.mediaSize;
    const found = !!stored && sizes.some((size) => size.name === stored);
    if (!found && sizes.length > 0) {
      const fallback = sizes.find((size) => size.is_default === true);
      if (fallback) {
        printerSettings.update((record) => withPaper(record, fallback.name, fallback.paper_id));
        if (stored) console.info(`Previous media size "${stored}" not available for this printer`);
        console.info('Auto-selected default media size:', fallback.name, 'paper_id:', fallback.paper_id);
      }
    }
    return sizes;
  } catch (error) {
    console.error('Failed to load media sizes:', error);
    return [];
  }
}
