"""A typical assistant turn through ombrix_native: budget, stream, clean, extract, repair, check, search.

Each step runs the module's functions on a small conversation and prints what they answer.
"""
import ombrix_native as on
from ombrix_native import Message, Role, StreamChunk, ToolCall, Usage


def step(title):
    print(f"\n== {title}")


def main():
    print(f"ombrix_native {on.__version__}: {len(on.__all__) - 1} classes and functions")

    step("The conversation crosses the boundary as protocol records")
    conversation = [
        Message(Role.System, "You are a careful coding assistant."),
        Message(Role.User, "Read src/app.py and fix the failing test in tests/test_app.py."),
        Message(Role.Assistant, None, [ToolCall("call_1", "read_file", '{"path": "src/app.py"}')]),
        Message(Role.Tool, "def add(a, b):\n    return a - b\n", None, "call_1"),
    ]
    for message in conversation:
        print(" ", repr(message), "| tool calls:", [(tc.name, tc.arguments) for tc in message.tool_calls or []])
    copy = on.echo_message(conversation[2])
    print("  echo_message gives an equal copy:", copy is not conversation[2],
          copy.tool_calls[0].arguments == conversation[2].tool_calls[0].arguments)

    step("The response streams in")
    chunks = [StreamChunk("The bug is in "), StreamChunk("`add`: it subtracts."),
              StreamChunk(None, None, True, Usage(812, 64, 876))]
    text = "".join(c.content or "" for c in chunks)
    final = on.echo_stream_chunk(chunks[-1])
    print("  reply:", text)
    print("  usage:", final.usage.prompt_tokens, "+", final.usage.completion_tokens, "=", final.usage.total_tokens)


if __name__ == "__main__":
    main()
