import { describe, expect, test } from "vitest";
import { rovingIndex, stepsClosedList } from "../../src/lib/keys";

describe("rovingIndex", () => {
  test.each([
    ["right moves on", "ArrowRight", 0, "horizontal", 1],
    ["right wraps from the last", "ArrowRight", 2, "horizontal", 0],
    ["left wraps from the first", "ArrowLeft", 0, "horizontal", 2],
    ["down is not a tab key", "ArrowDown", 0, "horizontal", null],
    ["down moves on in a menu", "ArrowDown", 1, "vertical", 2],
    ["up wraps from the first item", "ArrowUp", 0, "vertical", 2],
    ["right is not a menu key", "ArrowRight", 0, "vertical", null],
    ["down from outside the menu: the first", "ArrowDown", -1, "vertical", 0],
    ["up from outside the menu: the last", "ArrowUp", -1, "vertical", 2],
    ["Home", "Home", 2, "vertical", 0],
    ["End", "End", 0, "horizontal", 2],
    ["any other key", "Enter", 1, "horizontal", null],
  ] as const)("%s", (_l, key, current, orientation, expected) => {
    expect(rovingIndex({ key }, current, 3, orientation)).toBe(expected);
  });

  test("no items, or a key with Alt, Ctrl or Meta, moves nowhere", () => {
    expect(rovingIndex({ key: "ArrowDown" }, -1, 0, "vertical")).toBeNull();
    for (const mod of ["altKey", "ctrlKey", "metaKey"])
      expect(rovingIndex({ key: "ArrowRight", [mod]: true }, 0, 3, "horizontal")).toBeNull();
  });
});

describe("stepsClosedList", () => {
  test.each([
    ["ArrowDown", {}, true],
    ["ArrowUp", {}, true],
    ["ArrowLeft", {}, true],
    ["Home", {}, true],
    ["End", {}, true],
    ["PageDown", {}, true],
    ["q", {}, true],
    ["Q", { shiftKey: true }, true],
    ["ArrowDown", { altKey: true }, false],
    ["ArrowUp", { metaKey: true }, false],
    [" ", {}, false],
    ["Enter", {}, false],
    ["F4", {}, false],
    ["Tab", {}, false],
    ["Escape", {}, false],
    ["Shift", {}, false],
    ["a", { ctrlKey: true }, false],
  ])("%s %o: %s", (key, mods, expected) => {
    expect(stepsClosedList({ key, ...mods })).toBe(expected);
  });
});
