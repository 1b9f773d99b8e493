#!/usr/bin/python3
"""Writes seeded weights twice into DIR: model.pt with torch.save (Debian's
python3-torch, pickle protocol 2) and model.safetensors, the same tensors in
the safetensors layout (header padded with spaces to 8 bytes). With
--newer, a newer version of the same model goes to model2.pt and
model2.safetensors as well: the embedding and the MLP weights trained a
little further, the rest unchanged, for the delta rows of the benchmark.

  /usr/bin/python3 scripts/make-tensors.py DIR [--newer]
"""
import json
import os
import struct
import sys

import torch

out = sys.argv[1]
torch.manual_seed(2024)

# The shapes of a small transformer layer, its embedding and its inputs.
tensors = {
    "embed.weight": torch.randn(2048, 256) * 0.02,
    "layers.0.attn.qkv.weight": (torch.randn(768, 256) * 0.05).bfloat16(),
    "layers.0.attn.out.weight": (torch.randn(256, 256) * 0.05).bfloat16(),
    "layers.0.mlp.up.weight": (torch.randn(1024, 256) * 0.04).half(),
    "layers.0.mlp.down.weight": (torch.randn(256, 1024) * 0.04).half(),
    "layers.0.norm.weight": 1 + torch.randn(256) * 0.1,
    "layers.0.norm.bias": (torch.randn(256) * 0.01).double(),
    "position_ids": torch.arange(2048, dtype=torch.int64),
    "token_type_ids": torch.randint(0, 2, (2048,), dtype=torch.int32),
    "attention_mask": torch.rand(2048) < 0.9,
}

names = {torch.float32: "F32", torch.bfloat16: "BF16", torch.float16: "F16", torch.float64: "F64",
         torch.int64: "I64", torch.int32: "I32", torch.bool: "BOOL"}


def write(tensors, stem):
    torch.save(tensors, os.path.join(out, stem + ".pt"))
    header = {"__metadata__": {"format": "pt"}}
    data = b""
    for name, t in tensors.items():
        # The raw little-endian element bytes (bfloat16 through its 16-bit view).
        raw = (t.view(torch.int16) if t.dtype == torch.bfloat16 else t).contiguous().numpy().tobytes()
        header[name] = {"dtype": names[t.dtype], "shape": list(t.shape),
                        "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * (-len(h) % 8)
    with open(os.path.join(out, stem + ".safetensors"), "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + data)


write(tensors, "model")
if "--newer" not in sys.argv[2:]:
    sys.exit(0)

newer = dict(tensors)
newer["embed.weight"] = tensors["embed.weight"] + torch.randn(2048, 256) * 1e-4
for key in ("layers.0.mlp.up.weight", "layers.0.mlp.down.weight"):
    t = tensors[key].float()
    newer[key] = (t + torch.randn(t.shape) * 1e-3).half()
write(newer, "model2")
