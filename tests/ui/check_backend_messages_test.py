#!/usr/bin/env python3
"""The backend-message check on small trees: it fails for a message the page can show
without an entry, and for an entry no backend code sends (a comment does not count)."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-backend-messages")


def run(messages, files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "ui", "src", "lib"))
        listed = "".join(f"  {m!r},\n".replace("'", '"') for m in messages)
        with open(os.path.join(root, "ui", "src", "lib", "backendMessages.ts"), "w") as f:
            f.write(f"export const BACKEND_MESSAGES: readonly string[] = [\n{listed}];\n")
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckBackendMessages(unittest.TestCase):
    def test_cases(self):
        agent = "src/agents/adapters/a.cpp"
        cases = [
            ("listed and sent", ["Claude settings must be a JSON object"],
             {agent: 'Error e = make_error("Claude settings must be a JSON object");\n'}, 0, None),
            ("a shown message without an entry", [],
             {agent: 'Error e = make_error("Claude settings must be a JSON object");\n'}, 1, "Claude settings must be a JSON object"),
            ("a reason in the gateway pipeline without an entry", [],
             {"src/gateway/pipeline/r.cpp": 'constexpr std::string_view kReason = "Used the model directly selected for this agent.";\n'},
             1, "Used the model directly selected for this agent."),
            ("a template's pieces around a filled value", ["Unknown model: {}. Use a configured model."],
             {agent: 'make_error("Unknown model: " + name + ". Use a configured model.");\n'}, 0, None),
            ("pieces split over adjacent literals, an escaped arrow", ["{} requires an API key. Add it in Velmora → Providers."],
             {agent: 'reply(name + " requires an API key. "\n  "Add it in Velmora \\xE2\\x86\\x92 Providers.");\n'}, 0, None),
            ("a filled message that fits a listed template", ["Cannot restore {}; gateway remains running"],
             {agent: 'make_error("Cannot restore Vorrik; gateway remains running");\n'}, 0, None),
            ("an entry found only in a comment", ["Speed test failed"],
             {agent: '// returns "Speed test failed"\nint x = 1;\n'}, 1, "Speed test failed"),
            ("outside the shown sources, lower-case causes and SQL", [],
             {"src/app/main.cpp": 'make_error("Could not open the lock file");\n',
              agent: 'cause("invalid escape in member name"); q("SELECT data FROM configs WHERE id=?1");\n'}, 0, None),
            ("a shared parser's lower-case refusal without an entry", [],
             {"src/common/url.cpp": 'if (buffer_.empty()) return url_error("empty host");\n'}, 1, "empty host"),
            ("a platform error without an entry", [],
             {"src/platform/c.cpp": 'make_error("Could not open the lock file");\n'}, 1, "Could not open the lock file"),
            ("an error's context, which becomes its message", [],
             {agent: 'return Error::with_context("parse existing Claude settings.json", std::move(e));\n'},
             1, "parse existing Claude settings.json"),
            ("a path and a system error filled into a listed template", ["could not write {}: {}"],
             {"src/platform/f.cpp": 'Error errno_error(std::string what, int err) { return Error(what + ": " + strerror(err)); }\n'
                                    'return errno_error("could not write " + path.string(), err);\n'}, 0, None),
            ("a prompt named as not shown", [], {"src/diagnostics/p.cpp": 'prompt("Say OK");\n'}, 0, None),
        ]
        for label, messages, files, status, named in cases:
            with self.subTest(label):
                code, out = run(messages, files)
                self.assertEqual(code, status, out)
                if named:
                    self.assertIn(repr(named), out)


if __name__ == "__main__":
    unittest.main()
