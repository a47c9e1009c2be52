#!/usr/bin/python3
"""Writes a tiny llama-architecture model for tests of the real engine.

Random weights from a fixed seed, 2 layers of width 64, the tokenizer copied
from a vocabulary-only model file of the engine's source (so about 9 MB,
nearly all of it the 32,000-token embedding table). The same seed gives the
same file byte for byte. With --embeddings the model declares mean pooling,
so the engine serves pooled sentence vectors for it.

Run with Debian's python3 and the engine source's gguf-py on PYTHONPATH:

    PYTHONPATH=<engine src>/gguf-py /usr/bin/python3 scripts/make-tiny-model.py \\
        --vocab <engine src>/models/ggml-vocab-llama-spm.gguf --out tiny-chat.gguf [--embeddings]
"""

import argparse
import os
import sys

import numpy as np

import gguf

N_LAYER = 2
N_EMBD = 64
N_HEAD = 4
N_FF = 128
N_CTX = 8192
SEED = 20240611


def copy_tokenizer(reader, writer):
    """Copies every tokenizer.* key of the vocabulary file with its type."""
    for key, field in reader.fields.items():
        if not key.startswith("tokenizer."):
            continue
        main = field.types[0]
        if main == gguf.GGUFValueType.ARRAY:
            writer.add_key_value(key, field.contents(), main, sub_type=field.types[-1])
        else:
            writer.add_key_value(key, field.contents(), main)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vocab", required=True, help="vocabulary-only GGUF file (llama SPM)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--embeddings", action="store_true", help="declare mean pooling for an embedding engine")
    ap.add_argument("--seed", type=int, default=SEED)
    args = ap.parse_args(argv)

    reader = gguf.GGUFReader(args.vocab)
    n_vocab = len(reader.fields["tokenizer.ggml.tokens"].data)
    name = "tiny-embed" if args.embeddings else "tiny-chat"

    tmp = args.out + ".tmp"
    w = gguf.GGUFWriter(tmp, "llama")
    w.add_name(name)
    w.add_context_length(N_CTX)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(N_LAYER)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    if args.embeddings:
        w.add_pooling_type(gguf.PoolingType.MEAN)
    copy_tokenizer(reader, w)
    # A small chat layout of the model's own, so chat requests need no template from outside.
    w.add_chat_template(
        "{% for m in messages %}{{ '<|' + m['role'] + '|>\n' + m['content'] + '</s>\n' }}{% endfor %}"
        "{% if add_generation_prompt %}{{ '<|assistant|>\n' }}{% endif %}")

    rng = np.random.default_rng(args.seed)

    def weight(*shape, scale=0.3):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    # Shapes in numpy order (rows = output features); the output projection is
    # the embedding table itself (tied), which the engine allows. A small
    # embedding beside strong layers keeps greedy answers from repeating the
    # last token for ever, so they read as varied text.
    w.add_tensor("token_embd.weight", weight(n_vocab, N_EMBD, scale=0.02))
    w.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    for i in range(N_LAYER):
        p = "blk.%d." % i
        w.add_tensor(p + "attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        for t in ("attn_q", "attn_k", "attn_v", "attn_output"):
            w.add_tensor(p + t + ".weight", weight(N_EMBD, N_EMBD))
        w.add_tensor(p + "ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        w.add_tensor(p + "ffn_gate.weight", weight(N_FF, N_EMBD))
        w.add_tensor(p + "ffn_up.weight", weight(N_FF, N_EMBD))
        w.add_tensor(p + "ffn_down.weight", weight(N_EMBD, N_FF))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(tmp, args.out)
    print(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
