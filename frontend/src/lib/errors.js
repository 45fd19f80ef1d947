// The text of a failure as the user is shown it: an Error's message, a rejected command's text.
export function errorText(error) {
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return String(error);
}
