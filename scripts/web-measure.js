// node web-measure.js MODULE OUTDIR FILE...: measures each FILE with the
// page's measuring module (the Node twin, MODULE its toneladder-measure.js) as the page does,
// and writes its JSON and text report to OUTDIR/N.json and OUTDIR/N.txt, N
// the FILE's place among them from 1.  The module is given the file's name
// without its folder.  Fails when the module makes no report of a file.
'use strict';
const fs = require('fs');
const path = require('path');

async function main() {
    const [modulePath, outDir, ...files] = process.argv.slice(2);
    if (!modulePath || !outDir || files.length === 0) {
        throw new Error('usage: node web-measure.js MODULE OUTDIR FILE...');
    }
    const createToneladder = require(path.resolve(modulePath));
    // Node 20 cannot fetch the .wasm beside the script: it is handed over.
    const wasm = path.resolve(modulePath).replace(/\.js$/, '.wasm');
    const module = await createToneladder({wasmBinary: fs.readFileSync(wasm)});
    for (const [index, file] of files.entries()) {
        const name = path.basename(file);
        const out = path.join(outDir, String(index + 1));
        const result = module.measureFile(new Uint8Array(fs.readFileSync(file)), name, '');
        if (result.json === '') {
            throw new Error(`${name}: no report: ${result.error || result.lines}`);
        }
        fs.writeFileSync(out + '.json', result.json);
        fs.writeFileSync(out + '.txt', result.text);
    }
}

main().catch((error) => {
    process.stderr.write(`web-measure: ${error.message}\n`);
    process.exit(1);
});
