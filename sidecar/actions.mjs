// The worker's action modules. Each exports `actions` (action name → async handler) and may export
// `shutdown()`, called when the worker ends. One import line per module.
import * as files from './lib/files.mjs';
import * as journalActions from './lib/journal-actions.mjs';

export const modules = [files, journalActions];
