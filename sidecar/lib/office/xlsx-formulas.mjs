// Formulas of a sheet as the file stores them (A1 references, no leading "=").

import { columnName } from './common.mjs';

// Moves the relative references of a formula by (dRow, dCol), as a spreadsheet does when it copies the
// formula. Texts in quotes and quoted sheet names are left alone; absolute parts ($) do not move.
export function shiftFormula(formula, dRow, dCol) {
  let out = '';
  let i = 0;
  const refRe = /(\$?)([A-Za-z]{1,3})(\$?)([0-9]{1,7})(?![A-Za-z0-9_(\[!.])/y;
  while (i < formula.length) {
    const ch = formula[i];
    if (ch === '"' || ch === '\'') {
      let j = i + 1;
      while (j < formula.length) {
        if (formula[j] === ch) {
          if (formula[j + 1] === ch) j += 2;
          else break;
        } else j += 1;
      }
      out += formula.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    const prev = i > 0 ? formula[i - 1] : '';
    if (!/[A-Za-z0-9_.]/.test(prev)) {
      refRe.lastIndex = i;
      const m = refRe.exec(formula);
      if (m) {
        const col = m[2].toUpperCase().split('').reduce((n, c) => n * 26 + c.charCodeAt(0) - 64, 0);
        const row = Number(m[4]);
        if (col <= 16384 && row >= 1 && row <= 1048576) {
          const newCol = m[1] ? col : col + dCol;
          const newRow = m[3] ? row : row + dRow;
          if (newCol < 1 || newRow < 1) out += '#REF!';
          else out += `${m[1]}${columnName(newCol)}${m[3]}${newRow}`;
          i += m[0].length;
          continue;
        }
      }
    }
    // A name (function, defined name, sheet) is copied whole, so that its tail is never read as a reference.
    const word = /[A-Za-z_\\][A-Za-z0-9_.\\]*/y;
    word.lastIndex = i;
    const w = /[A-Za-z_\\]/.test(ch) ? word.exec(formula) : null;
    if (w) {
      out += w[0];
      i += w[0].length;
    } else {
      out += ch;
      i += 1;
    }
  }
  return out;
}
