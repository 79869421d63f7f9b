"""Module frame: registration order, argument binding, conversions and the failure rules every function shares."""
import collections.abc
import gc
import os
import subprocess
import sys

import pytest

import ombrix_native as on
from ombrix_native import Message, Role, StreamChunk, ToolCall, Usage

# Registration order of every class and function; __all__ holds "__version__" then these, in this order.
REGISTRATION = """
Role ToolCall Usage Message StreamChunk echo_message echo_stream_chunk
rolling_hash_blocks normalize_block find_duplicate_blocks
cosine_similarity batch_cosine_similarity similarity_matrix top_k_similar batch_normalize_vectors
batch_cosine_similarity_normalized top_k_similar_normalized EmbeddingIndex repair_json extract_json_objects
compute_signature compute_batch_signatures signature_similarity StreamingFilter StreamingChunkResult
strip_thinking_tokens contains_thinking_tokens find_thinking_tokens extract_thinking_content
ThinkingDetector PatternAnalysis detect_circular_phrases count_circular_patterns find_circular_patterns
TaskClassifier ClassificationResult TaskType classify_task has_action_keywords has_analysis_keywords
has_generation_keywords has_negation find_all_keywords chunk_by_sentences chunk_by_chars chunk_by_paragraphs
detect_doc_type count_tokens_approx ChunkInfo count_lines find_line_boundaries line_at_offset chunk_with_overlap
SecretMatch scan_secrets has_secrets get_secret_types mask_secrets list_secret_patterns scan_secrets_summary
PatternMatcher PatternMatch contains_any_pattern find_all_patterns count_pattern_matches
get_matched_pattern_indices batch_contains_any weighted_pattern_score extract_file_path extract_code_blocks
extract_shell_commands extract_tool_call batch_extract_file_paths sanitize_response is_garbage_content
detect_leakage_patterns strip_markup validate_tool_name QuantizedEmbedding quantize_embedding
batch_quantize_embeddings dequantize_embedding quantized_cosine_similarity batch_quantized_cosine_similarity
matmul_vector batch_matmul_vector random_projection pairwise_distances knn_graph parse_yaml parse_yaml_with_env
parse_yaml_file parse_yaml_file_with_env validate_yaml extract_workflow_names is_stdlib_module
batch_is_stdlib_modules filter_stdlib_imports extract_identifiers extract_identifiers_with_positions
coerce_string_type batch_coerce_string_types normalize_json_string batch_normalize_json_strings repair_quotes
is_valid_json get_json_type pagerank weighted_pagerank betweenness_centrality connected_components
detect_cycles BpeTokenizer count_tokens_fast count_tokens_fast_batch MessageSlot FitResult fit_context
truncate_message batch_score_messages SessionStats scan_usage_file scan_usage_files
""".split()
CLASSES = {
    "Role", "ToolCall", "Usage", "Message", "StreamChunk", "EmbeddingIndex", "StreamingFilter",
    "StreamingChunkResult", "ThinkingDetector", "PatternAnalysis", "TaskClassifier", "ClassificationResult",
    "TaskType", "ChunkInfo", "SecretMatch", "PatternMatcher", "PatternMatch", "QuantizedEmbedding",
    "BpeTokenizer", "MessageSlot", "FitResult", "SessionStats",
}


def test_registration_table_is_complete_and_unique():
    assert len(REGISTRATION) == 123 and len(set(REGISTRATION)) == 123
    assert len(CLASSES) == 22 and CLASSES <= set(REGISTRATION)


def test_version_and_all_follow_registration_order():
    # pyproject.toml is the version's one source; the build carries it into the module.
    import pathlib
    import tomllib

    pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
    assert on.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]
    assert on.__all__[0] == "__version__"
    present = [name for name in REGISTRATION if hasattr(on, name)]
    assert on.__all__[1:] == present
    for name in ("Role", "ToolCall", "Usage", "Message", "StreamChunk", "echo_message", "echo_stream_chunk"):
        assert name in present
    assert on.__doc__.splitlines()[0] == "Ombrix Native Extensions Module"


def test_every_registered_name_has_its_kind_and_a_text_signature():
    for name in on.__all__[1:]:
        obj = getattr(on, name)
        if name in CLASSES:
            assert isinstance(obj, type) and obj.__module__ == "ombrix_native", name
        else:
            assert type(obj).__name__ == "builtin_function_or_method", name
            assert obj.__module__ == "ombrix_native" and obj.__self__ is None, name
            assert obj.__text_signature__ is not None and obj.__text_signature__.startswith("("), name


METH_NOARGS, METH_FASTCALL_KEYWORDS = 0x0004, 0x0080 | 0x0002


def _method_flags(obj, offset):
    """ml_flags of the PyMethodDef behind a built-in function (offset 16) or method descriptor (offset 40)."""
    import ctypes

    method_def = ctypes.c_void_p.from_address(id(obj) + offset).value
    assert ctypes.string_at(ctypes.c_void_p.from_address(method_def).value).decode() == obj.__name__
    return ctypes.c_int.from_address(method_def + 16).value


def test_calling_conventions_are_the_ones_the_interpreter_specializes():
    # The specialized call instructions require these flags exactly: one more bit (a static flag, say)
    # sends every call back to the generic path, with no visible difference but the time.
    for name in on.__all__[1:]:
        obj = getattr(on, name)
        # A class's own methods; __new__ is CPython's wrapper of the type slot.
        members = [m for k, m in vars(obj).items() if not k.startswith("__")] if isinstance(obj, type) else [obj]
        for member in members:
            if type(member).__name__ == "builtin_function_or_method":
                flags = _method_flags(member, 16)
            elif type(member).__name__ == "method_descriptor":
                flags = _method_flags(member, 40)
            else:
                continue
            takes_nothing = member.__text_signature__ in ("()", "($self)")
            assert flags == (METH_NOARGS if takes_nothing else METH_FASTCALL_KEYWORDS), (name, member.__name__)


def test_fault_exception_is_a_base_exception_only():
    assert issubclass(on.FaultException, BaseException)
    assert not issubclass(on.FaultException, Exception)
    assert "FaultException" not in on.__all__


# ---- argument binding: the texts CPython would give for a Python function with these parameters
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: on.echo_message(), "echo_message() missing 1 required positional argument: 'msg'"),
        (lambda: on.echo_message(1, 2), "echo_message() takes 1 positional arguments but 2 were given"),
        (lambda: on.echo_message(m=1), "echo_message() got an unexpected keyword argument 'm'"),
        (lambda: ToolCall(), "ToolCall.__new__() missing 2 required positional arguments: 'id' and 'name'"),
        (lambda: ToolCall("a", "b", "{}", 4),
         "ToolCall.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: ToolCall("a", "b", id="c"), "ToolCall.__new__() got multiple values for argument 'id'"),
        (lambda: Usage(1, 2, 3, 4), "Usage.__new__() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: Usage(tokens=1), "Usage.__new__() got an unexpected keyword argument 'tokens'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_missing_three_names_use_the_oxford_list():
    with pytest.raises(TypeError, match=r"^Message.__new__\(\) missing 1 required positional argument: 'role'$"):
        Message()


def test_keywords_bind_by_name_in_any_order():
    usage = Usage(total_tokens=3, prompt_tokens=1)
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (1, 0, 3)
    tc = ToolCall(name="n", arguments="[1]", id="i")
    assert (tc.id, tc.name, tc.arguments) == ("i", "n", "[1]")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Items(collections.abc.Sequence):
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


# ---- conversion failures: (call, exception type, message or None, parameter named in the note)
STR_AS_LIST = "a 'str' cannot be taken as a list: pass a list of items, not one string"
CONVERSION_FAILURES = [
    # text
    (lambda: ToolCall(5, "f"), TypeError, "'int' object is not an instance of 'str'", "id"),
    (lambda: ToolCall(None, "f"), TypeError, "'None' is not an instance of 'str'", "id"),
    (lambda: ToolCall("i", b"f"), TypeError, "'bytes' object is not an instance of 'str'", "name"),
    (lambda: ToolCall("\ud800", "f"), UnicodeEncodeError, None, "id"),
    # a non-None default does not accept None
    (lambda: ToolCall("i", "f", None), TypeError, "'None' is not an instance of 'str'", "arguments"),
    # unsigned 64-bit integers
    (lambda: Usage(-1), OverflowError, None, "prompt_tokens"),
    (lambda: Usage(0, 2**64), OverflowError, None, "completion_tokens"),
    (lambda: Usage(1.5), TypeError, None, "prompt_tokens"),
    (lambda: Usage("1"), TypeError, None, "prompt_tokens"),
    # bool: exactly True or False
    (lambda: StreamChunk(is_final=1), TypeError, "'int' object is not an instance of 'bool'", "is_final"),
    (lambda: StreamChunk(is_final=None), TypeError, "'None' is not an instance of 'bool'", "is_final"),
    # instances of the module's classes
    (lambda: Message("user"), TypeError, "'str' object is not an instance of 'Role'", "role"),
    (lambda: StreamChunk(usage=(1, 2, 3)), TypeError, "'tuple' object is not an instance of 'Usage'", "usage"),
    (lambda: on.echo_message(StreamChunk()), TypeError, "'StreamChunk' object is not an instance of 'Message'",
     "msg"),
    # lists: a str is never a list of characters, a dict is not a sequence, each item converts
    (lambda: Message(Role.User, tool_calls="abc"), TypeError, STR_AS_LIST, "tool_calls"),
    (lambda: on.cosine_similarity("ab", [1.0, 2.0]), TypeError, STR_AS_LIST, "a"),  # the vector reader
    (lambda: Message(Role.User, tool_calls={}), TypeError, "'dict' object is not an instance of 'Sequence'",
     "tool_calls"),
    (lambda: Message(Role.User, tool_calls=[ToolCall("a", "b"), 3]), TypeError,
     "'int' object is not an instance of 'ToolCall'", "tool_calls"),
]


@pytest.mark.parametrize("call, exc_type, message, parameter", CONVERSION_FAILURES)
def test_conversion_failures_name_the_parameter(call, exc_type, message, parameter):
    with pytest.raises(exc_type) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert f"while processing '{parameter}'" in info.value.__notes__


def test_str_refused_as_list_says_so():
    with pytest.raises(TypeError) as info:
        Message(Role.User, tool_calls="abc")
    assert "str" in str(info.value) and "list" in str(info.value)


@pytest.mark.parametrize(
    "value, expected",
    [
        (Index(7), 7),          # any __index__
        (True, 1),              # bool is an int
        (2**64 - 1, 2**64 - 1),  # top of the range
    ],
)
def test_unsigned_conversion_accepts(value, expected):
    assert Usage(value).prompt_tokens == expected


def test_index_overflow_comes_from_cpython():
    with pytest.raises(OverflowError):
        Usage(Index(-5))


def test_sequences_of_any_kind_are_lists():
    tcs = [ToolCall("a", "f"), ToolCall("b", "g")]
    for seq in (tcs, tuple(tcs), Items(tcs)):
        assert [tc.id for tc in Message(Role.User, tool_calls=seq).tool_calls] == ["a", "b"]


def test_a_lying_length_sizes_no_allocation():
    class Liar(Items):
        def __len__(self):
            return 2**62

        def __iter__(self):
            return iter(self.items)

    tcs = Message(Role.User, tool_calls=Liar([ToolCall("a", "f")])).tool_calls
    assert [tc.id for tc in tcs] == ["a"]


def test_numpy_bool_is_a_bool():
    np = pytest.importorskip("numpy")
    assert StreamChunk(is_final=np.bool_(True)).is_final is True
    assert StreamChunk(is_final=np.False_).is_final is False
    with pytest.raises(TypeError):
        StreamChunk(is_final=np.int64(1))
    # NumPy's own scalar type is recognised, not any class that borrows its name and module.
    lookalike = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
    with pytest.raises(TypeError, match="'bool_' object is not an instance of 'bool'"):
        StreamChunk(is_final=lookalike())
    # The signature's value notation uses the same test: a NumPy bool renders as a bool, a lookalike does not.
    assert on.compute_signature("t", {"b": np.True_}) == on.compute_signature("t", {"b": True})
    assert on.compute_signature("t", {"b": lookalike()}) != on.compute_signature("t", {"b": True})


def test_item_dropped_during_conversion_stays_alive():
    # A later item's conversion shrinks the list; earlier borrowed texts must remain valid.
    victim = ToolCall("x" * 1000, "f")
    items = [victim]

    class Shrinker:
        def __index__(self):
            items.clear()
            return 1

    del victim
    tcs = Message(Role.User, tool_calls=items).tool_calls
    assert tcs[0].id == "x" * 1000
    assert Usage(Shrinker()).prompt_tokens == 1


# ---- classes: read-only records, no instance dict, fresh getter results
def test_attributes_are_read_only_and_no_dict():
    m = Message(Role.User, "hi")
    with pytest.raises(AttributeError):
        m.content = "other"
    with pytest.raises(AttributeError):
        m.extra = 1
    assert not hasattr(m, "__dict__")


# ---- classes are immutable, as CPython's own types are: no caller can change one for the whole process
@pytest.mark.parametrize("name", sorted(CLASSES) + ["FaultException"])
def test_classes_refuse_setting_and_deleting_attributes(name):
    cls = getattr(on, name)
    existing = next(attr for attr in ("User", "Edit", "__doc__") if attr in vars(cls))
    before = getattr(cls, existing)
    for change in (lambda: setattr(cls, existing, 7), lambda: delattr(cls, existing),
                   lambda: setattr(cls, "added", 1)):
        with pytest.raises(TypeError, match="immutable type"):
            change()
    assert getattr(cls, existing) is before and not hasattr(cls, "added")


def test_immutable_enumerations_keep_their_variants():
    with pytest.raises(TypeError):
        Role.User = 7
    assert Role.User is Message(Role.User).role and int(Role.User) == 1
    # Python subclasses are ordinary mutable classes.
    class Sub(ToolCall):
        pass
    Sub.extra = 1
    assert Sub.extra == 1


def test_getters_return_fresh_objects():
    m = Message(Role.User, "hi", [ToolCall("a", "f")])
    first = m.tool_calls
    first.clear()
    assert len(m.tool_calls) == 1
    assert m.tool_calls is not m.tool_calls


# The classes native code alone produces
@pytest.mark.parametrize("name", ["Role", "TaskType", "FitResult", "SessionStats", "StreamingChunkResult",
                                  "PatternAnalysis", "PatternMatch", "SecretMatch", "ClassificationResult"])
def test_constructorless_classes_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(on, name)()


def test_class_text_signatures():
    assert ToolCall.__text_signature__ == "(id, name, arguments=...)"
    assert Message.__text_signature__ == "(role, content=None, tool_calls=None, tool_call_id=None)"
    assert Role.as_str.__text_signature__ == "($self)"


def test_interpreters_that_check_extensions_refuse_the_module():
    """Classes and pattern tables are process-wide, so an interpreter that checks its extensions refuses it."""
    # In a child process: destroying a subinterpreter leaves some of CPython's own strings unfreed (3.12), which
    # the leak check of the sanitizer run would report against this process.
    child = (
        "import os\n"
        "try:\n"
        "    import _interpreters as interpreters  # 3.13: an interpreter that checks without a GIL of its own\n"
        "    config = interpreters.new_config('isolated')\n"
        "    config.gil = 'shared'\n"
        "    interp = interpreters.create(config)\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as interpreters\n"
        "    interp = interpreters.create()\n"
        "try:\n"
        "    interpreters.run_string(interp, (\n"
        "        'import os\\n'\n"
        "        'try:\\n    import ombrix_native\\n    outcome = \"imported\"\\n'\n"
        "        'except ImportError as e:\\n    outcome = str(e)\\n'\n"
        "        'os.write(1, outcome.encode())\\n'))\n"
        "finally:\n"
        "    interpreters.destroy(interp)\n")
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
               PYTHONPATH=os.pathsep.join([os.path.dirname(on.__file__), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "module ombrix_native does not support loading in subinterpreters", done.stderr


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# AddressSanitizer keeps freed memory in quarantine, so process size says nothing there; its leak check does
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="process size under ASan")
def test_a_million_objects_do_not_leak():
    args = '{"path": "/tmp/x", "lines": [1, 2, 3], "flag": true}'

    def churn(n):
        for _ in range(n):
            m = Message(Role.Assistant, "text", [ToolCall("c", "read_file", args)], "id")
            on.echo_message(m).tool_calls[0].arguments
            StreamChunk("x", None, True, Usage(1, 2, 3)).usage

    churn(50_000)
    gc.collect()
    before = _rss_bytes()
    churn(200_000)  # well over a million objects made and dropped
    gc.collect()
    assert _rss_bytes() - before < 8 * 1024 * 1024
