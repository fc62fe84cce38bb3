#!/usr/bin/env python3
"""Writes a sentence encoder with the layer shapes of the shipped embedder, for benches only.

The tests' generated embedder is a table lookup, so a bench that compares its own time with the
embedder's learns little from it. This model has the shipped embedder's inputs and output and
its size: 6 encoder layers, width 384, 12 attention heads, feed-forward width 1536, a
30,522-row word table and 512 positions, with the weight matrices stored as int8 and run
through dynamic activation quantization, as an int8 export of such a model runs. The weights
are seeded random numbers: the vectors mean nothing, only the time to compute them counts.

Usage: gen_bench_embedder.py OUT.onnx   (needs python3-onnx and numpy; about 50 MB)
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 8
OPSET = 17

LAYERS = 6
WIDTH = 384
HEADS = 12
FEED_FORWARD = 1536
VOCAB = 30522
POSITIONS = 512


class Graph:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, array, stem="c"):
        n = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(self, kind, inputs, n_out=1, **attrs):
        outs = [self.name(kind.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def weight(self, rows, cols):
        return (self.rng.standard_normal((rows, cols)) * 0.02).astype(np.float32)

    def qlinear(self, x, rows, cols):
        """x @ W + b with W stored as int8 and x quantized per call (uint8)."""
        w = self.weight(rows, cols)
        scale = np.float32(np.abs(w).max() / 127.0)
        wq = np.clip(np.round(w / scale), -127, 127).astype(np.int8)
        xq, xs, xz = self.op("DynamicQuantizeLinear", [x], n_out=3)
        y = self.op("MatMulInteger", [xq, self.const(wq, "wq"), xz, self.const(np.int8(0), "wz")])
        y = self.op("Cast", [y], to=TensorProto.FLOAT)
        y = self.op("Mul", [y, self.op("Mul", [xs, self.const(scale, "ws")])])
        return self.op("Add", [y, self.const(np.zeros(cols, np.float32), "b")])

    def norm(self, x):
        return self.op(
            "LayerNormalization",
            [x, self.const(np.ones(WIDTH, np.float32), "g"), self.const(np.zeros(WIDTH, np.float32), "beta")],
            axis=-1,
            epsilon=1e-12,
        )


def build():
    g = Graph(44)
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])
    mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])
    types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "seq"])
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", WIDTH])

    words = g.op("Gather", [g.const(g.weight(VOCAB, WIDTH), "word_table"), "input_ids"], axis=0)
    seq = g.op("Gather", [g.op("Shape", ["input_ids"]), g.const(np.int64(1))], axis=0)
    places = g.op("Range", [g.const(np.int64(0)), seq, g.const(np.int64(1))])
    positions = g.op("Gather", [g.const(g.weight(POSITIONS, WIDTH), "position_table"), places], axis=0)
    kinds = g.op("Gather", [g.const(g.weight(2, WIDTH), "type_table"), "token_type_ids"], axis=0)
    x = g.norm(g.op("Add", [g.op("Add", [words, positions]), kinds]))

    m = g.op("Unsqueeze", [g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT), g.const(np.array([1, 2], np.int64))])
    bias = g.op("Mul", [g.op("Sub", [g.const(np.float32(1.0)), m]), g.const(np.float32(-10000.0))])

    head = WIDTH // HEADS
    split = g.const(np.array([0, 0, HEADS, head], np.int64), "split")
    join = g.const(np.array([0, 0, WIDTH], np.int64), "join")
    for _ in range(LAYERS):
        q = g.op("Transpose", [g.op("Reshape", [g.qlinear(x, WIDTH, WIDTH), split])], perm=[0, 2, 1, 3])
        k = g.op("Transpose", [g.op("Reshape", [g.qlinear(x, WIDTH, WIDTH), split])], perm=[0, 2, 3, 1])
        v = g.op("Transpose", [g.op("Reshape", [g.qlinear(x, WIDTH, WIDTH), split])], perm=[0, 2, 1, 3])
        scores = g.op("Mul", [g.op("MatMul", [q, k]), g.const(np.float32(1.0 / np.sqrt(head)))])
        probs = g.op("Softmax", [g.op("Add", [scores, bias])], axis=-1)
        context = g.op("Reshape", [g.op("Transpose", [g.op("MatMul", [probs, v])], perm=[0, 2, 1, 3]), join])
        x = g.norm(g.op("Add", [g.qlinear(context, WIDTH, WIDTH), x]))
        h = g.qlinear(x, WIDTH, FEED_FORWARD)
        erf = g.op("Erf", [g.op("Mul", [h, g.const(np.float32(1.0 / np.sqrt(2.0)))])])
        h = g.op("Mul", [g.op("Mul", [h, g.const(np.float32(0.5))]), g.op("Add", [erf, g.const(np.float32(1.0))])])
        x = g.norm(g.op("Add", [g.qlinear(h, FEED_FORWARD, WIDTH), x]))
    g.nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))

    graph = helper.make_graph(g.nodes, "bench_embedder", [ids, mask, types], [out], initializer=g.inits)
    model = helper.make_model(
        graph,
        producer_name="velmorrith-bench-models",
        ir_version=IR_VERSION,
        opset_imports=[helper.make_opsetid("", OPSET)],
    )
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    onnx.save(build(), argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
