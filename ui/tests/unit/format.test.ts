import { afterEach, describe, expect, test } from "vitest";
import { fmtCost, fmtDayAndTime } from "../../src/lib/format";
import { setLanguage } from "../../src/lib/i18n";

describe("costs", () => {
  test.each([
    ["none", null, "—"],
    ["zero", 0, "$0"],
    ["cents", 1.234, "$1.23"],
    ["a cent", 0.01, "$0.01"],
    ["below a cent", 0.00123, "$0.0012"],
    ["the smallest four-place amount", 0.0001, "$0.0001"],
    ["below $0.00005: two significant digits, not $0.0000", 0.0000123, "$0.000012"],
    ["a fraction of a millionth", 0.00000045, "$0.00000045"],
  ])("%s", (_l, value, expected) => {
    expect(fmtCost(value)).toBe(expected);
  });
});

describe("day and time", () => {
  afterEach(() => setLanguage("en"));
  const at = new Date(2025, 0, 2, 13, 45, 12).toISOString();

  test.each([
    ["en", { day: "Jan 2", time: "01:45:12 PM" }],
    ["zh-CN", { day: "1月2日", time: "13:45:12" }],
  ] as const)("%s", (language, expected) => {
    setLanguage(language);
    expect(fmtDayAndTime(at)).toEqual(expected);
  });

  test("a text that is no date is shown as it is", () => {
    expect(fmtDayAndTime("yesterday")).toEqual({ day: "yesterday", time: "" });
  });
});
