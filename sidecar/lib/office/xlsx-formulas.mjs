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

// --- functions the file stores with a prefix ------------------------------------------------------------

// The functions added after the first edition of the format: the file names them with "_xlfn." (and
// FILTER, SORT and PY with "_xlfn._xlws."), else a spreadsheet reads an unknown name (#NAME?). The list is
// the format's own list of future functions, with the array-formula helpers ANCHORARRAY and SINGLE and the
// later web and data functions. ECMA.CEILING, ISO.CEILING, NETWORKDAYS.INTL and WORKDAY.INTL are stored
// without a prefix.
const FUTURE_FUNCTIONS = `ACOT ACOTH AGGREGATE ANCHORARRAY ARABIC ARRAYTOTEXT BASE BETA.DIST BETA.INV BINOM.DIST
BINOM.DIST.RANGE BINOM.INV BITAND BITLSHIFT BITOR BITRSHIFT BITXOR BYCOL BYROW CEILING.MATH CEILING.PRECISE
CHISQ.DIST CHISQ.DIST.RT CHISQ.INV CHISQ.INV.RT CHISQ.TEST CHOOSECOLS CHOOSEROWS COMBINA CONCAT CONFIDENCE.NORM
CONFIDENCE.T COT COTH COVARIANCE.P COVARIANCE.S CSC CSCH DAYS DECIMAL DROP ENCODEURL ERF.PRECISE ERFC.PRECISE
EXPAND EXPON.DIST F.DIST F.DIST.RT F.INV F.INV.RT F.TEST FIELDVALUE FILTERXML FLOOR.MATH FLOOR.PRECISE
FORECAST.ETS FORECAST.ETS.CONFINT FORECAST.ETS.SEASONALITY FORECAST.ETS.STAT FORECAST.LINEAR FORMULATEXT GAMMA
GAMMA.DIST GAMMA.INV GAMMALN.PRECISE GAUSS GROUPBY HSTACK HYPGEOM.DIST IFNA IFS IMAGE IMCOSH IMCOT IMCSC IMCSCH
IMSEC IMSECH IMSINH IMTAN ISFORMULA ISOMITTED ISOWEEKNUM LAMBDA LET LOGNORM.DIST LOGNORM.INV MAKEARRAY MAP MAXIFS
MINIFS MODE.MULT MODE.SNGL MUNIT NEGBINOM.DIST NORM.DIST NORM.INV NORM.S.DIST NORM.S.INV NUMBERVALUE PDURATION
PERCENTILE.EXC PERCENTILE.INC PERCENTOF PERCENTRANK.EXC PERCENTRANK.INC PERMUTATIONA PHI PIVOTBY POISSON.DIST
PQSOURCE PYTHON_STR PYTHON_TYPE PYTHON_TYPENAME QUARTILE.EXC QUARTILE.INC QUERYSTRING RANDARRAY RANK.AVG RANK.EQ
REDUCE REGEXEXTRACT REGEXREPLACE REGEXTEST RRI SCAN SEC SECH SEQUENCE SHEET SHEETS SINGLE SKEW.P SORTBY STDEV.P
STDEV.S STOCKHISTORY SWITCH T.DIST T.DIST.2T T.DIST.RT T.INV T.INV.2T T.TEST TAKE TEXTAFTER TEXTBEFORE TEXTJOIN
TEXTSPLIT TOCOL TOROW TRIMRANGE UNICHAR UNICODE UNIQUE VALUETOTEXT VAR.P VAR.S VSTACK WEBSERVICE WEIBULL.DIST
WRAPCOLS WRAPROWS XLOOKUP XMATCH XOR Z.TEST`;

const STORED_NAMES = new Map([
  ...FUTURE_FUNCTIONS.split(/\s+/).map((n) => [n, `_xlfn.${n}`]),
  ...['FILTER', 'SORT', 'PY'].map((n) => [n, `_xlfn._xlws.${n}`]),
]);

// The name a function is stored under ("CONCAT" → "_xlfn.CONCAT"), or null when it has no prefix.
export function storedFunctionName(name) {
  return STORED_NAMES.get(name.toUpperCase()) ?? null;
}

// --- tokens ----------------------------------------------------------------------------------------------

const ERRORS = /#(?:NULL!|DIV\/0!|VALUE!|REF!|NAME\?|NUM!|N\/A|GETTING_DATA|SPILL!|CALC!|FIELD!|BLOCKED!|CONNECT!|BUSY!|UNKNOWN!|PYTHON!)/iy;
const NUMBER = /(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?/y;
const NAME = /[\p{L}_\\$][\p{L}\p{N}_.\\?$]*/uy;
const SPACES = /[ \t\r\n\u00A0]+/y;
const OPERATORS = ['<>', '<=', '>=', '+', '-', '*', '/', '^', '&', '=', '<', '>', ':', ',', ';', '%', '!', '@', '#'];

function sticky(re, text, at) {
  re.lastIndex = at;
  const m = re.exec(text);
  return m ? m[0] : null;
}

// The tokens of a formula (without its "="), which put together give the formula back: {type, text}, type
// one of string, quoted (a quoted sheet name), bracket (a structured or external reference), error, number,
// name (names, references, functions, booleans), op, space, "(", ")", "{", "}". problem: what makes it
// unreadable (an unclosed quote or bracket, a character that has no place in a formula), else null.
export function tokenize(formula) {
  const tokens = [];
  let i = 0;
  while (i < formula.length) {
    const ch = formula[i];
    let text = null;
    let type = null;
    if (ch === '"' || ch === '\'') {
      let j = i + 1;
      for (;;) {
        if (j >= formula.length) {
          return { tokens, problem: ch === '"' ? 'guillemets non fermés' : 'apostrophe non fermée' };
        }
        if (formula[j] === ch) {
          if (formula[j + 1] === ch) j += 2;
          else break;
        } else j += 1;
      }
      text = formula.slice(i, j + 1);
      type = ch === '"' ? 'string' : 'quoted';
    } else if (ch === '[') {
      let depth = 0;
      let j = i;
      for (; j < formula.length; j += 1) {
        if (formula[j] === '\'') j += 1;
        else if (formula[j] === '[') depth += 1;
        else if (formula[j] === ']') {
          depth -= 1;
          if (depth === 0) break;
        }
      }
      if (j >= formula.length) return { tokens, problem: 'crochet non fermé' };
      text = formula.slice(i, j + 1);
      type = 'bracket';
    } else if ('(){}'.includes(ch)) {
      text = ch;
      type = ch;
    } else if ((text = sticky(SPACES, formula, i))) type = 'space';
    else if ((text = sticky(ERRORS, formula, i))) type = 'error';
    else if ((text = sticky(NUMBER, formula, i))) type = 'number';
    else if ((text = sticky(NAME, formula, i))) type = 'name';
    else {
      text = OPERATORS.find((op) => formula.startsWith(op, i)) ?? null;
      if (text === null) return { tokens, problem: `caractère « ${ch} » inattendu` };
      type = 'op';
    }
    tokens.push({ type, text });
    i += text.length;
  }
  return { tokens, problem: null };
}

const OPERAND = new Set(['string', 'quoted', 'bracket', 'error', 'number', 'name', ')', '}']);
const PREFIX = new Set(['+', '-', '@']);
const POSTFIX = new Set(['%', '#']);

// What makes a formula (without its "=") plainly broken, in French, or null. Only faults no spreadsheet
// accepts are found: unclosed quotes or brackets, unbalanced parentheses, an operator where a value must
// stand ("== titre ==", "=A1*", "=SOMME(1;*2)").
export function formulaProblem(formula) {
  if (formula.trim() === '') return 'formule vide';
  const { tokens, problem } = tokenize(formula);
  if (problem) return problem;
  const stack = [];
  let prev = null;
  for (const t of tokens) {
    if (t.type === 'space') continue;
    const afterValue = prev !== null && (OPERAND.has(prev.type) || (prev.type === 'op' && POSTFIX.has(prev.text)));
    if (t.type === '(' || t.type === '{') stack.push(t.type);
    else if (t.type === ')' || t.type === '}') {
      if (stack.pop() !== (t.type === ')' ? '(' : '{')) return 'parenthèses ou accolades mal appariées';
      const missingArgument = prev && (prev.type === '(' || (prev.type === 'op' && (prev.text === ',' || prev.text === ';')));
      if (!afterValue && !missingArgument) return `« ${t.text} » après un opérateur`;
    } else if (t.type === 'op' && !PREFIX.has(t.text)) {
      const separator = t.text === ',' || t.text === ';';
      const emptyArgument = separator && prev && stack.length > 0
        && (prev.type === '(' || (prev.type === 'op' && (prev.text === ',' || prev.text === ';')));
      if (!afterValue && !emptyArgument) return `opérateur « ${t.text} » sans valeur avant lui`;
    }
    prev = t;
  }
  if (stack.length > 0) return 'parenthèse ou accolade non fermée';
  if (prev && !(OPERAND.has(prev.type) || (prev.type === 'op' && POSTFIX.has(prev.text)))) {
    return `formule incomplète après « ${prev.text} »`;
  }
  return null;
}

// The index of the ")" that closes the "(" at open, and the token ranges of the arguments between them.
function callArguments(tokens, open) {
  const args = [];
  let depth = 0;
  let start = open + 1;
  for (let i = open; i < tokens.length; i += 1) {
    const t = tokens[i];
    if (t.type === '(' || t.type === '{') depth += 1;
    else if (t.type === ')' || t.type === '}') {
      depth -= 1;
      if (depth === 0) {
        args.push([start, i]);
        return { close: i, args };
      }
    } else if (depth === 1 && t.type === 'op' && t.text === ',') {
      args.push([start, i]);
      start = i + 1;
    }
  }
  return null;
}

function soleName(tokens, [from, to]) {
  const names = tokens.slice(from, to).filter((t) => t.type !== 'space');
  return names.length === 1 && names[0].type === 'name' ? names[0].text : null;
}

// A formula as the file stores it (without its "="): functions added after the format's first edition get
// their prefix, and the names that LET and LAMBDA bind get "_xlpm.". The formula must have no problem.
export function formulaToStored(formula) {
  if (formulaProblem(formula)) return formula;
  const { tokens } = tokenize(formula);
  const out = tokens.map((t) => t.text);
  for (const [i, t] of tokens.entries()) {
    // A function's name is followed by its "(" at once.
    const open = i + 1;
    if (t.type !== 'name' || tokens[open]?.type !== '(') continue;
    const bare = t.text.replace(/^_xlfn\.(?:_xlws\.)?/i, '');
    const stored = storedFunctionName(bare);
    if (stored && !/^_xl/i.test(t.text)) out[i] = stored;
    const upper = bare.toUpperCase();
    if (upper !== 'LET' && upper !== 'LAMBDA') continue;
    const call = callArguments(tokens, open);
    if (!call || call.args.length < 2) continue;
    const bound = upper === 'LAMBDA' ? call.args.slice(0, -1) : call.args.slice(0, -1).filter((_, k) => k % 2 === 0);
    const names = new Set(bound.map((range) => soleName(tokens, range)).filter(Boolean)
      .map((n) => n.replace(/^_xlpm\./i, '').toUpperCase()));
    for (let k = open + 1; k < call.close; k += 1) {
      const x = tokens[k];
      if (x.type === 'name' && names.has(x.text.toUpperCase()) && tokens[k - 1]?.text !== '!') out[k] = `_xlpm.${x.text}`;
    }
  }
  return out.join('');
}

// A formula as the file stores it, shown as people write it: without the "_xlfn.", "_xlws." and "_xlpm."
// prefixes.
export function storedToFormula(stored) {
  if (!/_xl/i.test(stored)) return stored;
  const { tokens, problem } = tokenize(stored);
  if (problem) return stored;
  return tokens.map((t) => (t.type === 'name' ? t.text.replace(/^(?:_xlfn\.)?(?:_xlws\.)?(?:_xlpm\.)?/i, '') : t.text))
    .join('');
}
