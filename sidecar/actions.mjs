// The worker's action modules. Each exports `actions` (action name → async handler) and may export
// `shutdown()`, called when the worker ends. One import line per module.
import * as files from './lib/files.mjs';
import * as journalActions from './lib/journal-actions.mjs';
import * as browser from './lib/browser.mjs';
import * as mcp from './lib/mcp.mjs';
import * as deploy from './lib/deploy.mjs';
import * as documents from './lib/documents.mjs';

export const modules = [files, journalActions, browser, mcp, deploy, documents];
