// The modules of src/ import each other without a circle: a circle makes the order of
// their top-level code depend on which module is loaded first, and ties modules that
// should stand alone. Type-only imports count too: they are how such circles start.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, test } from "vitest";

const SRC = resolve(__dirname, "../../src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

/** The relative paths a module imports or re-exports, static or dynamic. */
export function importPaths(text: string): string[] {
  const found: string[] = [];
  const pattern = /\b(?:import|export)\s[^;]*?\bfrom\s*"(\.[^"]*)"|\bimport\s*(?:\(\s*)?"(\.[^"]*)"/g;
  for (const m of text.matchAll(pattern)) found.push(m[1] ?? m[2]);
  return found;
}

function resolveModule(from: string, importPath: string): string | null {
  const base = resolve(dirname(from), importPath);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  return null;
}

/** Every circle once, each as the path of modules from its first to its first again. */
export function circles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (node: string) => {
    state.set(node, "open");
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") found.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, "done");
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return found;
}

function sourceGraph(): { graph: Map<string, string[]>; unresolved: string[] } {
  const graph = new Map<string, string[]>();
  const unresolved: string[] = [];
  for (const file of files(SRC)) {
    const name = relative(SRC, file);
    const targets: string[] = [];
    for (const importPath of importPaths(readFileSync(file, "utf8"))) {
      const target = resolveModule(file, importPath);
      if (target === null) unresolved.push(`${name} -> ${importPath}`);
      else if (/\.(ts|tsx)$/.test(target)) targets.push(relative(SRC, target));
    }
    graph.set(name, [...new Set(targets)]);
  }
  return { graph, unresolved };
}

describe("module imports", () => {
  test("the reader finds each kind of import and the walker each circle", () => {
    expect(
      importPaths(
        'import { a } from "./a";\nimport type {\n  B,\n  C,\n} from "../b";\nexport { d } from "./d";\n' +
          'export type { E } from "./e";\nimport "./f.css";\nconst g = import("./g");\nimport h from "preact";\n',
      ),
    ).toEqual(["./a", "../b", "./d", "./e", "./f.css", "./g"]);
    const graph = new Map([
      ["a", ["b"]],
      ["b", ["c"]],
      ["c", ["a", "d"]],
      ["d", ["d"]],
      ["e", ["a"]],
    ]);
    expect(circles(graph)).toEqual([
      ["a", "b", "c", "a"],
      ["d", "d"],
    ]);
    expect(
      circles(
        new Map([
          ["a", ["b"]],
          ["b", []],
          ["c", ["a", "b"]],
        ]),
      ),
    ).toEqual([]);
  });

  test("src/ has no circle and every relative import resolves", () => {
    const { graph, unresolved } = sourceGraph();
    expect(unresolved).toEqual([]);
    // The walk saw the real graph: the transport imports the command map.
    expect(graph.get(join("lib", "bridge.ts"))).toContain(join("lib", "commands.ts"));
    expect(graph.size).toBeGreaterThan(20);
    expect(circles(graph).map((circle) => circle.join(" -> "))).toEqual([]);
  });
});
