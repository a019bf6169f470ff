import { describe, expect, test } from "vitest";
import { fmtCost } from "../../src/lib/format";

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
