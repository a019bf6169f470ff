// Collects the English texts the page passes to t() and tn(): every t("...") literal in
// src/, and both forms of every tn("...", "...").
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

export function tLiterals(srcDir: string): Map<string, string> {
  const found = new Map<string, string>();
  const pattern = /\bt\(\s*"((?:[^"\\]|\\.)*)"/g;
  const plural = /\btn\(\s*"((?:[^"\\]|\\.)*)",\s*"((?:[^"\\]|\\.)*)"/g;
  for (const file of files(srcDir)) {
    if (file.endsWith("dict.zh-CN.ts")) continue;
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(pattern)) found.set(JSON.parse(`"${m[1]}"`), file);
    for (const m of text.matchAll(plural)) for (const form of [m[1], m[2]]) found.set(JSON.parse(`"${form}"`), file);
  }
  return found;
}
