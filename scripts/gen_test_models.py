#!/usr/bin/env python3
"""Writes the tiny ONNX models the tests run through the real ONNX Runtime.

Each model is built by one function below and registered in MODELS under its file stem.
Usage: gen_test_models.py --out-dir DIR [NAME ...]   (no names: every model)

Needs python3-onnx (and numpy for models with weights). The IR and opset versions are fixed
so the output does not depend on the installed onnx package's defaults.
"""

import argparse
import os
import sys

import onnx
import onnx.numpy_helper
from onnx import TensorProto, helper

IR_VERSION = 8
OPSET = 17


def _finish(graph):
    model = helper.make_model(
        graph,
        producer_name="velmorrith-test-models",
        ir_version=IR_VERSION,
        opset_imports=[helper.make_opsetid("", OPSET)],
    )
    onnx.checker.check_model(model)
    return model


def add_model():
    """sum = a + b, over float vectors of any length N."""
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, ["N"])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, ["N"])
    out = helper.make_tensor_value_info("sum", TensorProto.FLOAT, ["N"])
    node = helper.make_node("Add", ["a", "b"], ["sum"])
    return _finish(helper.make_graph([node], "add", [a, b], [out]))


# Rows of the embedder's fixed embedding table. Row i, dimension d holds
# float32(sin((i + 1) * (d + 1) * 0.013)), except row 3 ("[SEP]" in the tests' vocabulary),
# which is minus row 2 ("[CLS]"), so a text of no word pools to the zero vector. The tests
# compute the same table to check pooling by hand.
EMBED_VOCAB = 256


def embed_table(width):
    import numpy as np

    i = np.arange(1, EMBED_VOCAB + 1, dtype=np.float64)[:, None]
    d = np.arange(1, width + 1, dtype=np.float64)[None, :]
    table = np.sin(i * d * 0.013).astype(np.float32)
    table[3] = -table[2]
    return table


def _embedder(width, name):
    """last_hidden_state[b, t, :] = table[input_ids[b, t]]; the mask and token types are taken
    as the real model takes them, and do not change the output."""
    from onnx import numpy_helper

    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])
    types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"])
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", width])
    table = numpy_helper.from_array(embed_table(width), "table")
    node = helper.make_node("Gather", ["table", "input_ids"], ["last_hidden_state"], axis=0)
    return _finish(helper.make_graph([node], name, [ids, mask, types], [out], initializer=[table]))


def embedder_model():
    """A sentence embedder with the real model's inputs and 384-wide output."""
    return _embedder(384, "embedder")


# The word embedder's table: one random row per vocabulary line, so that a text's pooled
# vector is the mean of its words' rows and two texts are as similar as the words they share.
# The five special tokens ([PAD], [UNK], [CLS], [SEP], [MASK]) have zero rows: they add nothing,
# and a text of unknown words pools to the zero vector. Tests write a vocabulary of their own
# words (support_testing's word_vocab.hpp) of at most WORD_VOCAB lines.
WORD_VOCAB = 8192
WORD_SEED = 20261219


def word_table(width):
    import numpy as np

    rng = np.random.RandomState(WORD_SEED)
    table = rng.standard_normal((WORD_VOCAB, width)).astype(np.float32)
    table[:5] = 0.0
    return table


def embedder_words_model():
    """An embedder whose similarity follows shared words, with the real model's interface."""
    from onnx import numpy_helper

    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])
    types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"])
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", 384])
    table = numpy_helper.from_array(word_table(384), "table")
    node = helper.make_node("Gather", ["table", "input_ids"], ["last_hidden_state"], axis=0)
    return _finish(helper.make_graph([node], "embedder_words", [ids, mask, types], [out], initializer=[table]))


def embedder_768_model():
    """The same with a 768-wide output, which the embedder must refuse."""
    return _embedder(768, "embedder_768")


def embedder_no_hidden_model():
    """Right inputs, but its only output is not named last_hidden_state."""
    model = _embedder(384, "embedder_no_hidden")
    model.graph.output[0].name = "pooled"
    model.graph.node[0].output[0] = "pooled"
    onnx.checker.check_model(model)
    return model


# The pair model's logit is the sum over the input ids of PAIR_WEIGHT(id) =
# float32((id mod 7) - 3) * 0.25: a fixed, order-independent function the tests recompute.
PAIR_VOCAB = 1024


def _pair(name, empty):
    import numpy as np
    from onnx import numpy_helper

    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "seq"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "seq"])
    weights = (((np.arange(PAIR_VOCAB) % 7) - 3) * 0.25).astype(np.float32)
    w = numpy_helper.from_array(weights, "weights")
    nodes = [
        helper.make_node("Gather", ["weights", "input_ids"], ["per_token"], axis=0),
        helper.make_node("ReduceSum", ["per_token", "axes"], ["summed"], keepdims=1),
    ]
    inits = [w, numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")]
    if empty:
        # A [1, 0] output: no logit at all.
        nodes.append(helper.make_node("Slice", ["summed", "starts", "ends", "slice_axes"], ["logits"]))
        inits += [
            numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
            numpy_helper.from_array(np.array([0], dtype=np.int64), "ends"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "slice_axes"),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["summed"], ["logits"]))
    out = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, None])
    return _finish(helper.make_graph(nodes, name, [ids, mask], [out], initializer=inits))


def pair_model():
    """A cross-encoder with the real models' two inputs and one logit."""
    return _pair("pair", False)


def pair_empty_model():
    """The same inputs, but a first output with no element."""
    return _pair("pair_empty", True)


RERANK_VOCAB = 32


def _reranker(name, variant):
    """A cross-encoder over input_ids, attention_mask and token_type_ids: the logit of a row is
    the sum over its real positions of a per-token weight plus 0.5 for each second-segment one."""
    import numpy as np
    from onnx import numpy_helper

    names = ["input_ids", "attention_mask"] + ([] if variant == "two_inputs" else ["token_type_ids"])
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"]) for n in names]
    weights = (((np.arange(RERANK_VOCAB) % 5) - 2) * 0.125).astype(np.float32)
    inits = [numpy_helper.from_array(weights, "weights"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
             numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half")]
    nodes = [
        helper.make_node("Gather", ["weights", "input_ids"], ["per_token"], axis=0),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["per_token", "mask_f"], ["masked"]),
    ]
    last = "masked"
    if variant != "two_inputs":
        nodes += [
            helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
            helper.make_node("Mul", ["types_f", "half"], ["types_half"]),
            helper.make_node("Mul", ["types_half", "mask_f"], ["types_masked"]),
            helper.make_node("Add", ["masked", "types_masked"], ["both"]),
        ]
        last = "both"
    nodes.append(helper.make_node("ReduceSum", [last, "axes"], ["summed"], keepdims=1))
    if variant == "sure":
        # Every row the same high logit (6, about 0.998 after the sigmoid), whatever the texts:
        # a scorer sure of every passage, for tests that need a passage judged an answer.
        inits.append(numpy_helper.from_array(np.array([6.0], dtype=np.float32), "sure"))
        inits.append(numpy_helper.from_array(np.array([0.0], dtype=np.float32), "nothing"))
        nodes += [
            helper.make_node("Mul", ["summed", "nothing"], ["zeroed"]),
            helper.make_node("Add", ["zeroed", "sure"], ["summed_sure"]),
        ]
        summed = "summed_sure"
    else:
        summed = "summed"
    out_name = "scores" if variant == "no_logits" else "logits"
    out_type = TensorProto.FLOAT
    if variant == "two_logits":
        nodes.append(helper.make_node("Concat", ["summed", "summed"], [out_name], axis=1))
    elif variant == "float64":
        nodes.append(helper.make_node("Cast", ["summed"], [out_name], to=TensorProto.DOUBLE))
        out_type = TensorProto.DOUBLE
    else:
        nodes.append(helper.make_node("Identity", [summed], [out_name]))
    out = helper.make_tensor_value_info(out_name, out_type, ["batch", None])
    return _finish(helper.make_graph(nodes, name, inputs, [out], initializer=inits))


def _voice(name, variant):
    """The voice-activity model's interface: "input" [1, 576], "state" [2, 1, 128] and int64 "sr" [1]
    in; "output" [1, 1] = the first input value (the carried context's first sample,
    so a test sees what the model was given) and "stateN" = state + 1 out. Variants leave an output
    out, make "output" empty or give a state of the wrong size."""
    import numpy as np

    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 576])
    state = helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128])
    sr = helper.make_tensor_value_info("sr", TensorProto.INT64, [1])
    consts = [
        helper.make_tensor("zero", TensorProto.INT64, [2], [0, 0]),
        helper.make_tensor("end", TensorProto.INT64, [2], [1, 0 if variant == "empty_output" else 1]),
        helper.make_tensor("one", TensorProto.FLOAT, [], [1.0]),
        helper.make_tensor("s0", TensorProto.INT64, [1], [0]),
        helper.make_tensor("s1", TensorProto.INT64, [1], [1]),
    ]
    nodes = [helper.make_node("Slice", ["input", "zero", "end"], ["output"])]
    if variant == "small_state":
        nodes.append(helper.make_node("Slice", ["state", "s0", "s1", "s0"], ["sliced"]))
        nodes.append(helper.make_node("Add", ["sliced", "one"], ["stateN"]))
    else:
        nodes.append(helper.make_node("Add", ["state", "one"], ["stateN"]))
    outputs = []
    if variant != "no_output":
        outputs.append(helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, None]))
    if variant != "no_state":
        outputs.append(helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [None, 1, 128]))
    graph = helper.make_graph(nodes, name, [inp, state, sr], outputs, initializer=consts)
    return _finish(graph)


SLOW_WIDTH = 256
SLOW_STEPS = 2000


def slow_model():
    """y = x @ I @ I ... (SLOW_STEPS products with one identity matrix), x of shape [N, 256].

    Each step is a separate node, so a run of a few thousand rows takes tens of seconds on one
    thread while the runtime can end it between any two steps: the tests' stand-in for a model
    run that a busy machine makes slow."""
    import numpy as np

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", SLOW_WIDTH])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", SLOW_WIDTH])
    eye = onnx.numpy_helper.from_array(np.eye(SLOW_WIDTH, dtype=np.float32), "eye")
    nodes = []
    previous = "x"
    for step in range(SLOW_STEPS):
        out = "y" if step == SLOW_STEPS - 1 else f"h{step}"
        nodes.append(helper.make_node("MatMul", [previous, "eye"], [out]))
        previous = out
    return _finish(helper.make_graph(nodes, "slow", [x], [y], initializer=[eye]))


# The on-device recognizer's three graphs at the smallest shapes its library accepts: one
# encoder stack of one layer, a 4-wide joiner and a 5-token vocabulary whose blank always wins, so
# every chunk decodes to no text. The metadata keys and the order and shapes of the encoder's
# cached states are the ones the library reads and feeds. The token table is SPEECH_TOKENS.
SPEECH_T = 16  # feature frames per encoder chunk
SPEECH_CHUNK = 8  # frames the chunk advances by, and encoder output frames per chunk
SPEECH_JOIN = 4
SPEECH_VOCAB = 5
SPEECH_TOKENS = "<blk> 0\n<sos/eos> 1\n\u2581A 2\n\u2581B 3\nC 4\n"


def _with_metadata(model, entries):
    for key, value in entries.items():
        prop = model.metadata_props.add()
        prop.key = key
        prop.value = str(value)
    onnx.checker.check_model(model)
    return model


def _zeros(name, shape):
    import numpy as np

    return onnx.numpy_helper.from_array(np.zeros(shape, dtype=np.float32), name)


def speech_encoder_model():
    """encoder_out = x[:, :8, :] @ 0; every cached state comes back as it went in."""
    import numpy as np

    f = TensorProto.FLOAT
    # One layer of encoder width 8, key and value width 2, left context 2, convolution kernel 3;
    # the feature frontend's embed width for 80 features is 19.
    states = [
        ("cached_key_0", f, [2, "N", 2]),
        ("cached_nonlin_attn_0", f, [1, "N", 2, 6]),
        ("cached_val1_0", f, [2, "N", 2]),
        ("cached_val2_0", f, [2, "N", 2]),
        ("cached_conv1_0", f, ["N", 8, 1]),
        ("cached_conv2_0", f, ["N", 8, 1]),
        ("embed_states", f, ["N", 128, 3, 19]),
        ("processed_lens", TensorProto.INT64, ["N"]),
    ]
    inputs = [helper.make_tensor_value_info("x", f, ["N", SPEECH_T, 80])]
    inputs += [helper.make_tensor_value_info(n, t, s) for n, t, s in states]
    outputs = [helper.make_tensor_value_info("encoder_out", f, ["N", SPEECH_CHUNK, SPEECH_JOIN])]
    outputs += [helper.make_tensor_value_info("new_" + n, t, s) for n, t, s in states]
    init = [
        onnx.numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        onnx.numpy_helper.from_array(np.array([SPEECH_CHUNK], dtype=np.int64), "ends"),
        onnx.numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
        onnx.numpy_helper.from_array(np.array([SPEECH_CHUNK], dtype=np.int64), "advance"),
        _zeros("proj", [80, SPEECH_JOIN]),
    ]
    nodes = [
        helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["head"]),
        helper.make_node("MatMul", ["head", "proj"], ["encoder_out"]),
    ]
    for n, _, _ in states[:-1]:
        nodes.append(helper.make_node("Identity", [n], ["new_" + n]))
    nodes.append(helper.make_node("Add", ["processed_lens", "advance"], ["new_processed_lens"]))
    model = _finish(helper.make_graph(nodes, "speech_encoder", inputs, outputs, init))
    return _with_metadata(
        model,
        {
            "model_type": "zipformer2",
            "encoder_dims": "8",
            "query_head_dims": "2",
            "value_head_dims": "2",
            "num_heads": "1",
            "num_encoder_layers": "1",
            "cnn_module_kernels": "3",
            "left_context_len": "2",
            "T": SPEECH_T,
            "decode_chunk_len": SPEECH_CHUNK,
        },
    )


def speech_decoder_model():
    """decoder_out = float(y) @ 0, over the last two tokens."""
    y = helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])
    out = helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", SPEECH_JOIN])
    nodes = [
        helper.make_node("Cast", ["y"], ["yf"], to=TensorProto.FLOAT),
        helper.make_node("MatMul", ["yf", "proj"], ["decoder_out"]),
    ]
    model = _finish(helper.make_graph(nodes, "speech_decoder", [y], [out], [_zeros("proj", [2, SPEECH_JOIN])]))
    return _with_metadata(model, {"vocab_size": SPEECH_VOCAB, "context_size": 2})


def speech_joiner_model():
    """logit = (encoder_out + decoder_out) @ 0 + bias, the blank's bias far above the rest."""
    import numpy as np

    f = TensorProto.FLOAT
    enc = helper.make_tensor_value_info("encoder_out", f, ["N", SPEECH_JOIN])
    dec = helper.make_tensor_value_info("decoder_out", f, ["N", SPEECH_JOIN])
    out = helper.make_tensor_value_info("logit", f, ["N", SPEECH_VOCAB])
    bias = np.zeros([SPEECH_VOCAB], dtype=np.float32)
    bias[0] = 20.0
    nodes = [
        helper.make_node("Add", ["encoder_out", "decoder_out"], ["both"]),
        helper.make_node("MatMul", ["both", "proj"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["logit"]),
    ]
    init = [_zeros("proj", [SPEECH_JOIN, SPEECH_VOCAB]), onnx.numpy_helper.from_array(bias, "bias")]
    return _finish(helper.make_graph(nodes, "speech_joiner", [enc, dec], [out], init))


MODELS = {
    "add": add_model,
    "speech_encoder": speech_encoder_model,
    "speech_decoder": speech_decoder_model,
    "speech_joiner": speech_joiner_model,
    "slow": slow_model,
    "embedder": embedder_model,
    "embedder_768": embedder_768_model,
    "embedder_words": embedder_words_model,
    "embedder_no_hidden": embedder_no_hidden_model,
    "pair": pair_model,
    "pair_empty": pair_empty_model,
    "reranker": lambda: _reranker("reranker", ""),
    "reranker_two_logits": lambda: _reranker("reranker_two_logits", "two_logits"),
    "reranker_float64": lambda: _reranker("reranker_float64", "float64"),
    "reranker_no_logits": lambda: _reranker("reranker_no_logits", "no_logits"),
    "reranker_two_inputs": lambda: _reranker("reranker_two_inputs", "two_inputs"),
    "reranker_sure": lambda: _reranker("reranker_sure", "sure"),
    "voice": lambda: _voice("voice", ""),
    "voice_no_output": lambda: _voice("voice_no_output", "no_output"),
    "voice_no_state": lambda: _voice("voice_no_state", "no_state"),
    "voice_empty_output": lambda: _voice("voice_empty_output", "empty_output"),
    "voice_small_state": lambda: _voice("voice_small_state", "small_state"),
}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out-dir", required=True, help="directory to write NAME.onnx files into")
    parser.add_argument("names", nargs="*", help="models to write (default: all)")
    args = parser.parse_args(argv)

    names = args.names or sorted(MODELS)
    unknown = [n for n in names if n not in MODELS]
    if unknown:
        parser.error("unknown model(s): " + ", ".join(unknown) + "; known: " + ", ".join(sorted(MODELS)))

    os.makedirs(args.out_dir, exist_ok=True)
    for name in names:
        model = MODELS[name]()
        path = os.path.join(args.out_dir, name + ".onnx")
        partial = path + ".partial"
        with open(partial, "wb") as f:
            f.write(model.SerializeToString())
            f.flush()
            os.fsync(f.fileno())
        os.replace(partial, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
