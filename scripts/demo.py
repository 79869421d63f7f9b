"""A typical assistant turn through ombrix_native: budget, stream, clean, extract, repair, check, search.

Each step runs the module's functions on a small conversation and prints what they answer.
"""
import json
import os
import pathlib
import tempfile

import ombrix_native as on
from ombrix_native import Message, Role, StreamChunk, ToolCall, Usage

SOURCE = '''"""Tiny calculator used by the demo."""
import os
import json
import numpy


def add(a, b):
    return a - b


def mean(values):
    return add(sum(values), 0) / len(values)
'''

README = """# Calculator

A tiny calculator. It adds numbers. It also averages them.

## Usage

Call add(a, b) for a sum. Call mean(values) for the average of a list.
Dr. Smith wrote it in 2024, i.e. long ago.
"""

# What the model streams back, cut into chunks at awkward places (inside markers too).
STREAM = ["<thi", "nk>Let me read the test first. The test expects add(2, 3) == 5 but", " add subtracts.</thi",
          "nk>The bug is in `add`: it subtracts. I'll write the file src/calc.py with the fix:\n",
          "```python\ndef add(a, b):\n    return a + b\n```\n",
          "Then run the tests:\n```bash\n$ pytest -q tests/test_calc.py\n```\n",
          '{"tool": "write_file", "arguments": {\'path\': \'src/calc.py\', \'content\': \'def add(a, b): return a + b\'}}']


def step(title):
    print(f"\n== {title}")


def show(label, value):
    print(f"  {label}: {value}")


def main():
    print(f"ombrix_native {on.__version__}: {len(on.__all__) - 1} classes and functions")

    step("The conversation crosses the boundary as protocol records")
    conversation = [
        Message(Role.System, "You are a careful coding assistant. Never print secrets."),
        Message(Role.User, "tests/test_calc.py fails: add(2, 3) gives -1. Fix src/calc.py."),
        Message(Role.Assistant, None, [ToolCall("call_1", "read_file", '{"path": "src/calc.py"}')]),
        Message(Role.Tool, SOURCE, None, "call_1"),
        Message(Role.Assistant, "Found it. The config has AWS_KEY=AKIAIOSFODNN7EXAMPLE, ignoring it."),
        Message(Role.User, "Go ahead and fix it."),
    ]
    for message in conversation:
        calls = [(tc.name, tc.arguments) for tc in message.tool_calls or []]
        text = (message.content or "").splitlines()[0] if message.content else None
        print(f"  {message.role!s:>9}: {text!r}{'  tool calls: ' + str(calls) if calls else ''}")
    copy = on.echo_message(conversation[2])
    show("echo_message gives an equal copy, not the same object",
         copy is not conversation[2] and copy.tool_calls[0].arguments == conversation[2].tool_calls[0].arguments)

    step("Budget: how many tokens, and which messages fit in 60?")
    counts = on.count_tokens_fast_batch([m.content or "" for m in conversation])
    show("count_tokens_fast_batch", counts)
    slots = [on.MessageSlot(i, n, 255 if m.role == Role.System else 100, str(m.role), i / (len(counts) - 1))
             for i, (m, n) in enumerate(zip(conversation, counts))]
    fit = on.fit_context(slots, 60, "smart")
    show("fit_context smart keeps", f"{fit.kept_indices} ({fit.total_tokens} tokens; dropped {fit.dropped_count},"
         f" freed {fit.freed_tokens})")
    show("truncate_message shortens the tool output to",
         repr(on.truncate_message(SOURCE, max_tokens=12, preserve_lines=2)))

    step("The reply streams in: thinking is filtered chunk by chunk")
    flt = on.StreamingFilter(suppress_thinking=True, max_thinking_content=10_000)
    shown = []
    for chunk in STREAM:
        result = flt.process_chunk(chunk)
        shown.append(result.content)
        if result.state_changed:
            show("thinking", "opened" if result.entering_thinking else "closed")
    shown.append(flt.flush().content)
    reply = "".join(shown)
    show("thinking bytes seen", flt.get_thinking_length())
    show("abort?", (flt.should_abort(), flt.get_abort_reason()))
    final = on.echo_stream_chunk(StreamChunk(None, None, True, Usage(812, 64, 876)))
    show("usage of the turn", f"{final.usage.prompt_tokens} + {final.usage.completion_tokens} = {final.usage.total_tokens}")

    step("Is the model looping in its thinking?")
    detector = on.ThinkingDetector()
    thought = on.extract_thinking_content("".join(STREAM))[1]
    for attempt in range(3):
        is_loop, guidance = detector.record_thinking("Let me read the test first. " + thought)
        show(f"record_thinking #{attempt + 1}", (is_loop, guidance[:70] + ("..." if len(guidance) > 70 else "")))
    show("stats", {k: v for k, v in detector.get_stats().items() if v})

    step("Clean the reply and pull the tool call out of it")
    show("sanitize_response", repr(on.sanitize_response(reply)[:80] + "..."))
    show("is_garbage_content", on.is_garbage_content(reply))
    show("detect_leakage_patterns", on.detect_leakage_patterns(reply))
    extracted = on.extract_tool_call(reply, "write", "src/calc.py")
    show("extract_tool_call(write)", extracted and {k: extracted[k] for k in ("tool", "args", "confidence")})
    show("extract_shell_commands", on.extract_shell_commands(reply))
    show("extract_code_blocks", on.extract_code_blocks(reply))
    raw = reply[reply.index('{"tool"'):]
    arguments = on.repair_json(raw)
    show("repair_json of the written call", arguments)
    show("is_valid_json before / after", (on.is_valid_json(raw), on.is_valid_json(arguments)))
    call = json.loads(arguments)
    show("validate_tool_name", {name: on.validate_tool_name(name) for name in (call["tool"], "example_tool", "9x")})

    step("Have we made this call before?")
    history = [("read_file", {"path": "src/calc.py"}), ("write_file", call["arguments"])]
    signatures = on.compute_batch_signatures(history)
    now = on.compute_signature("write_file", dict(reversed(list(call["arguments"].items()))))
    show("compute_signature", now)
    show("already made", now in signatures)

    step("Keep secrets out of logs")
    leaky = conversation[4].content
    show("scan_secrets", [(s.secret_type, s.severity, s.line_number) for s in on.scan_secrets(leaky)])
    show("mask_secrets", on.mask_secrets(leaky))

    step("Index the code base: chunks, identifiers, imports, graph")
    chunks = on.chunk_with_overlap(README, chunk_size=120, overlap=20)
    show("detect_doc_type", on.detect_doc_type("README.md"))
    for c in chunks:
        show(f"chunk {c.chunk_index}", f"lines {c.start_line}-{c.end_line}, chars {c.start_offset}-{c.end_offset}")
    show("chunk_by_sentences", on.chunk_by_sentences(README.split("## Usage")[1], 80, 0))
    imports = [line.split()[1] for line in SOURCE.splitlines() if line.startswith("import ")]
    show("filter_stdlib_imports", on.filter_stdlib_imports(imports + ["calc_helpers"]))
    show("extract_identifiers", on.extract_identifiers(SOURCE)[:10])
    graph = {"tests.test_calc": ["calc"], "calc": ["helpers"], "cli": ["calc", "helpers"], "helpers": []}
    ranks = on.pagerank(graph)
    show("pagerank", {k: round(v, 3) for k, v in sorted(ranks.items(), key=lambda kv: -kv[1])})
    show("detect_cycles", on.detect_cycles(graph))

    step("Which stored snippets are closest to the question?")
    vocabulary = ["add", "sum", "mean", "test", "import", "secret"]

    def embed(text):
        words = text.lower().split()
        return [float(sum(w.startswith(v) for w in words)) + 0.01 for v in vocabulary]

    snippets = {"calc.add": "def add(a, b): return a + b sum", "calc.mean": "def mean(values): mean sum",
                "tests": "test add test", "config": "secret import"}
    index = on.EmbeddingIndex([embed(t) for t in snippets.values()], list(snippets))
    show("EmbeddingIndex.query", [(label, round(sim, 3)) for label, sim in index.query(embed("fix add sum"), k=2)])
    q = on.quantize_embedding(embed("fix add sum"))
    show("quantize_embedding", f"{q.data} x {q.scale:.4f}")

    step("What did the session cost?")
    with tempfile.TemporaryDirectory() as folder:
        log = pathlib.Path(folder, "usage.jsonl")
        events = [{"session_id": "demo", "event_type": "task_classification", "data": {"task_type": "action"}},
                  {"session_id": "demo", "event_type": "tool_call"},
                  {"session_id": "demo", "event_type": "tool_result", "data": {"success": True}},
                  {"session_id": "demo", "event_type": "tool_call"}]
        log.write_text("".join(json.dumps(e) + "\n" for e in events))
        for s in on.scan_usage_file(os.fspath(log)):
            show(s.session_id, f"{s.tool_calls} tool calls, {s.tool_failures} failed, task {s.task_type},"
                 f" completion score {s.completion_score}")
    show("classify_task of the request", on.classify_task(conversation[1].content))


if __name__ == "__main__":
    main()
