// The "document." actions: Office documents of the granted folder. Reading and writing the formats is done
// here with libraries made for them; what needs a spreadsheet engine (recalculation, pivot tables, charts,
// macros) goes to the Office helper. Every change to the user's folder goes through the journal.

import { accessQuery, accessSchema, stopAccessThreads } from './office/access.mjs';
import { helperAction, stopHelpers } from './office/helper.mjs';
import { excelAnalyze, excelRange, inspect } from './office/read.mjs';
import { excel, powerpoint, word } from './office/write.mjs';
import { excelPatch } from './office/xlsx-patch.mjs';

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
  stopHelpers();
  stopAccessThreads();
}
