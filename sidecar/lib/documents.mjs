// The "document." actions: Office documents of the granted folder. Reading and writing the formats is done
// here with libraries made for them; what needs a spreadsheet engine (recalculation, pivot tables, charts,
// macros) goes to the Office helper. Every change to the user's folder goes through the journal.

// Each reader or writer is loaded on the first request that needs it.
function onDemand(load) {
  let mod = null;
  const get = async () => {
    mod ??= await load();
    return mod;
  };
  get.loaded = () => mod;
  return get;
}

const accessModule = onDemand(() => import('./office/access.mjs'));
const helperModule = onDemand(() => import('./office/helper.mjs'));
const readModule = onDemand(() => import('./office/read.mjs'));
const writeModule = onDemand(() => import('./office/write.mjs'));
const patchModule = onDemand(() => import('./office/xlsx-patch.mjs'));

function from(load, name) {
  return async (req) => (await load())[name](req);
}

const accessQuery = from(accessModule, 'accessQuery');
const accessSchema = from(accessModule, 'accessSchema');
const excelAnalyze = from(readModule, 'excelAnalyze');
const excelRange = from(readModule, 'excelRange');
const inspect = from(readModule, 'inspect');
const excel = from(writeModule, 'excel');
const powerpoint = from(writeModule, 'powerpoint');
const word = from(writeModule, 'word');
const excelPatch = from(patchModule, 'excelPatch');

function helperAction(op, options) {
  return async (req) => (await helperModule()).helperAction(op, options)(req);
}

const XLSX = ['.xlsx'];

function optional(a, keys) {
  const out = {};
  for (const k of keys) if (a[k] !== undefined) out[k] = a[k];
  return out;
}

export const actions = {
  'document.inspect': inspect,
  'document.word': word,
  'document.excel': excel,
  'document.powerpoint': powerpoint,
  'document.excel_range': excelRange,
  'document.excel_patch': excelPatch,
  'document.excel_analyze': excelAnalyze,
  'document.excel_recalculer': helperAction('recalculer', { sources: XLSX, output: '.xlsx' }),
  'document.excel_tcd': helperAction('tcd', {
    sources: XLSX, output: '.xlsx', extra: (a) => optional(a, ['sheet', 'range', 'rows', 'columns', 'values', 'target']),
  }),
  'document.excel_graphique': helperAction('graphique', {
    sources: XLSX, output: '.xlsx', extra: (a) => optional(a, ['sheet', 'range', 'type', 'title', 'target']),
  }),
  'document.excel_macro': helperAction('macro', {
    sources: ['.xlsx', '.xlsm', '.xlsb', '.xls'], output: '.xlsm',
    extra: (a) => optional(a, ['macro', 'module', 'arguments']),
  }),
  'document.access_schema': accessSchema,
  'document.access_requete': accessQuery,
};

export async function shutdown() {
  helperModule.loaded()?.stopHelpers();
  accessModule.loaded()?.stopAccessThreads();
}
