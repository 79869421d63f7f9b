"""StreamingFilter.process_chunk on a 1 MB response in 64-byte chunks, against a straightforward pure-Python
filter with the same behaviour (markers removed, split markers held back, thinking counted and dropped)."""
import pytest

import ombrix_native as on

OPEN = ["<\uff5cbegin\u2581of\u2581thinking\uff5c>", "<|begin_of_thinking|>", "<think>"]
CLOSE = ["<\uff5cend\u2581of\u2581thinking\uff5c>", "<|end_of_thinking|>", "</think>"]


class PyStreamingFilter:
    def __init__(self, suppress_thinking=False):
        self.suppress = suppress_thinking
        self.thinking = False
        self.length = 0
        self.residual = ""

    @staticmethod
    def _first(text, markers):
        best = None
        for m in markers:
            i = text.find(m)
            if i >= 0 and (best is None or i + len(m) < best[1]):
                best = (i, i + len(m))
        return best

    @staticmethod
    def _partial(text, markers):
        for k in range(min(len(text), max(map(len, markers)) - 1), 0, -1):
            tail = text[-k:]
            if any(len(tail) < len(m) and m.startswith(tail) for m in markers):
                return k
        return 0

    def process_chunk(self, chunk):
        text, self.residual = self.residual + chunk, ""
        out = []
        while text:
            markers = CLOSE if self.thinking else OPEN
            found = self._first(text, markers)
            if found is None:
                k = self._partial(text, markers)
                body, self.residual = text[:len(text) - k], text[len(text) - k:]
                if self.thinking:
                    self.length += len(body.encode())
                if not (self.thinking and self.suppress):
                    out.append(body)
                break
            body = text[:found[0]]
            if self.thinking:
                self.length += len(body.encode())
            if not (self.thinking and self.suppress):
                out.append(body)
            self.thinking = not self.thinking
            text = text[found[1]:]
        return "".join(out)


def _response():
    block = ("The answer uses <b>markup</b> and a < b comparisons. " * 30 + "<think>"
             + "Let me check the config file and reason about it carefully. " * 20 + "</think>\n")
    return (block * (1_000_000 // len(block) + 1))[:1_000_000]


CHUNKS = None


def _chunks():
    global CHUNKS
    if CHUNKS is None:
        text = _response()
        CHUNKS = [text[i:i + 64] for i in range(0, len(text), 64)]
    return CHUNKS


def test_same_behaviour():
    chunks = _chunks()
    ours, peer = on.StreamingFilter(True), PyStreamingFilter(True)
    assert "".join(ours.process_chunk(c).content for c in chunks) == "".join(peer.process_chunk(c) for c in chunks)
    assert ours.get_thinking_length() == peer.length


@pytest.mark.parametrize("side", [on.__name__, "pure Python"])
def test_process_chunk_1mb_in_64_byte_chunks(compare, side):
    chunks = _chunks()

    def run():
        f = on.StreamingFilter(True) if side == on.__name__ else PyStreamingFilter(True)
        step = f.process_chunk
        for c in chunks:
            step(c)

    compare("streaming_filter: process_chunk, 1 MB in 64-byte chunks", side, run, target=">= 10x")
