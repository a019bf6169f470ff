// The command-line end shared by the client scripts: runs the named case,
// prints its result as one JSON line, and exits non-zero (the error on
// stderr) when it throws or does not exist.
export async function runCase(cases, which) {
  if (!cases[which]) {
    console.error(`unknown case ${which}; one of ${Object.keys(cases).join(', ')}`);
    process.exit(2);
  }
  try {
    console.log(JSON.stringify(await cases[which]()));
  } catch (error) {
    console.error(`${which}: ${error?.stack ?? error}`);
    process.exit(1);
  }
}
