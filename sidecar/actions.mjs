// The worker's action modules, each loaded on the first request whose action name begins with its prefix:
// a file listing never waits for the document, browser or MCP libraries. A module exports `actions` (action
// name → async handler) and may export `shutdown()`, called when the worker ends if the module was loaded.
// One line per module; an action goes to the module with the longest prefix it begins with.
export const modules = [
  { prefix: 'files.', load: () => import('./lib/files.mjs') },
  { prefix: 'journal.', load: () => import('./lib/journal-actions.mjs') },
  { prefix: 'browser.mcp', load: () => import('./lib/browser-mcp.mjs') },
  { prefix: 'browser.', load: () => import('./lib/browser.mjs') },
  { prefix: 'mcp.', load: () => import('./lib/mcp.mjs') },
  { prefix: 'deploy.', load: () => import('./lib/deploy.mjs') },
  { prefix: 'document.', load: () => import('./lib/documents.mjs') },
];
