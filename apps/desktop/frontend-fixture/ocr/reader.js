// Fixture of the hidden text-recognition page's reader.
export const ready = true;
