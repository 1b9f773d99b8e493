#!/usr/bin/python3
"""Writes the torch archives of the torchzip tests (run once; the outputs are
committed). Needs Debian's python3-torch (1.13).

  /usr/bin/python3 tests/data/torch/make.py tests/data/torch

For each archive NAME.pt it writes NAME.truth: one line per storage, its key
and the element size torch gives its storage class, read back through
Python's own unpickler.

model_v1.pt and model_v2.pt are two versions of one small model, saved in
the same tensor order so that a storage key names the same tensor in both:
"w" is trained a little further, "h" is unchanged, "grow" gains elements,
"retype" keeps its byte size but goes from float32 to float64, and "const"
(every element 0.5) is the same in both.
"""
import io
import os
import pickle
import sys
import zipfile

import torch

out = sys.argv[1]
torch.manual_seed(7)

base = torch.randn(32)
tensors = {
    "f32": torch.randn(16),                       # 64 bytes
    "f32_60": torch.randn(15),                    # 60 bytes
    "f16": torch.randn(40).half(),
    "bf16": torch.randn(40).bfloat16(),
    "f64": torch.randn(10).double(),
    "i64": torch.arange(10) * 1000,
    "i32": torch.arange(20, dtype=torch.int32),
    "i16": torch.arange(33, dtype=torch.int16),   # 66 bytes
    "i8": torch.arange(80, dtype=torch.int8),
    "u8": torch.arange(80, dtype=torch.uint8),
    "bool": torch.arange(80) % 3 == 0,
    "shared_a": base[:16],                        # two views of one storage
    "shared_b": base[16:],
}

for proto in (2, 4):
    name = f"weights_p{proto}"
    path = os.path.join(out, name + ".pt")
    torch.save(tensors, path, pickle_protocol=proto)

    keys = {}

    class Truth(pickle.Unpickler):
        def persistent_load(self, pid):
            _, storage_type, key = pid[0], pid[1], pid[2]
            keys[key] = storage_type(0).element_size()
            return None

        def find_class(self, module, name):
            if module == "torch._utils" and name == "_rebuild_tensor_v2":
                return lambda *a, **k: None
            if module == "collections" and name == "OrderedDict":
                return dict
            return super().find_class(module, name)

    with zipfile.ZipFile(path) as z:
        pkl = [n for n in z.namelist() if n.endswith("/data.pkl")][0]
        Truth(io.BytesIO(z.read(pkl))).load()
    with open(os.path.join(out, name + ".truth"), "w") as f:
        for key in sorted(keys):
            f.write(f"{key} {keys[key]}\n")

torch.manual_seed(11)
v1 = {
    "w": torch.randn(64),
    "h": torch.randn(64).half(),
    "grow": torch.randn(32),
    "retype": torch.randn(64),
    "const": torch.full((64,), 0.5),
}
v2 = {
    "w": v1["w"] + torch.randn(64) * 1e-3,
    "h": v1["h"].clone(),
    "grow": torch.randn(40),
    "retype": torch.randn(32).double(),
    "const": v1["const"].clone(),
}
for name, model in (("model_v1", v1), ("model_v2", v2)):
    torch.save(model, os.path.join(out, name + ".pt"))
