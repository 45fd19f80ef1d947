// Exporting the log to a file of the user's choice: from the log viewer's button and on the menus'
// "export-logs" event. The two differ only in the filter's name and their texts.
import { alert, invoke, save } from './shell.js';
import { errorText } from './errors.js';

export const EXPORT_FILE_NAME = 'vlm-print-server-logs.log';

// Answers the path written, or null when the user cancelled the dialog.
async function writeExport(filterName) {
  const path = await save({
    defaultPath: EXPORT_FILE_NAME,
    filters: [{ name: filterName, extensions: ['log', 'txt'] }],
  });
  if (!path) return null;
  const content = await invoke('read_log_file');
  await invoke('write_exported_log', { path, content });
  return path;
}

async function exportWith(filterName, reportSuccess) {
  try {
    const path = await writeExport(filterName);
    if (path !== null) reportSuccess(path);
  } catch (error) {
    console.error('✗ Failed to export logs:', error);
    alert(`Failed to export logs: ${errorText(error)}`);
  }
}

export function exportLogsFromViewer() {
  return exportWith('Log files', (path) => {
    console.info(`✓ Logs exported to: ${path}`);
    alert(`Logs exported successfully to:\n${path}`);
  });
}

export function exportLogsOnEvent() {
  console.info('Export logs requested');
  return exportWith('Log Files', (path) => {
    console.info(`✓ Logs exported successfully to: ${path}`);
    alert('Logs exported successfully!');
  });
}
