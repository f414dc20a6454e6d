"""A Hugging Face GLM-4 MoE Lite model generating text through vesk_mla, as an inference engine
runs it.

The model is transformers' plain-PyTorch `Glm4MoeLiteForCausalLM` with a small random-weight
configuration (nothing is downloaded). Its attention modules are replaced by
`AbsorbedMlaAttention`, which keeps only the compressed latent in a paged cache and makes one
vesk_mla attention call per layer:

- the latent of every new token (after `kv_a_layernorm`, 512 wide) and its rope key (after rope,
  64 wide) are written as one row into the layer's paged cache (pages of 64 rows) at slot
  page * 64 + row by `vesk_mla.write_kv_cache`, in the layout chosen with --kv-format: "bf16"
  (576 bf16 values), "fp8_576" (576 e4m3 codes of value / k_scale, one k_scale for the cache)
  or "fp8_656" (512 e4m3 latent codes, four float32 scales of 128 codes each, the bf16 rope key);
- the key up-projection is absorbed into the query: q_nope @ W_UK is a 512-wide query against the
  latent, followed by the 64-wide rope query;
- the kernel (`mha_fwd_kvcache_mla`, or `mha_fwd_kvcache_mla_fp8` for an FP8 cache) returns the
  softmax-weighted sum of the latents (512 wide); the value up-projection W_UV turns it into each
  head's value, and the model's `o_proj` finishes the layer.

Each prompt is prefilled through the kernel (causal, seqlen_q = prompt length); then all
sequences decode together, one token per sequence and step, in a batch that also holds a padded
slot (no keys, page-table row of -1) whose outputs are ignored. Finally the example checks itself
against the model's own eager attention (float32) on the same tokens: identical greedy tokens
and logits within a tolerance derived below. With a bf16 cache that is the unmodified model; with
an FP8 cache it is the model whose latents and rope keys are replaced, inside its own attention,
by what the cache holds for them decoded (code x scale), and the report adds, as information,
how far the quantised cache moves the tokens and logits from the unmodified model.

Runs on a Hopper GPU when one is present, else on vesk_mla's simulated device with CPU tensors.

    .venv/bin/python examples/glm4_moe_lite_decode.py [--device sim] [--new-tokens 12]
        [--kv-format bf16|fp8_576|fp8_656] [--q-fp8]
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import os
import sys
import time
from dataclasses import dataclass, field

import torch
from torch import nn

# The model code must stay plain PyTorch: no kernels from the hub, no downloads.
os.environ.setdefault("USE_HUB_KERNELS", "0")
os.environ.setdefault("HF_HUB_OFFLINE", "1")

from transformers import Glm4MoeLiteConfig, Glm4MoeLiteForCausalLM  # noqa: E402
from transformers.models.glm4_moe_lite import modeling_glm4_moe_lite  # noqa: E402
from transformers.models.glm4_moe_lite.modeling_glm4_moe_lite import (  # noqa: E402
    apply_rotary_pos_emb, apply_rotary_pos_emb_interleave)

import vesk_mla  # noqa: E402

PAGE_SIZE = 64  # cache rows per page
LATENT_DIM = 512  # kv_lora_rank: the cached latent, which is also the kernel's value
ROPE_DIM = 64  # qk_rope_head_dim: the rope key shared by all heads
CACHE_ROW = LATENT_DIM + ROPE_DIM  # 576: one cache row, and the kernel's query and key width
LATENT_HEADS = 1  # the cache's key heads: one latent serves every query head
QUERY_DTYPE = torch.bfloat16  # the kernel's query, and what the cache writer is given
NO_SLOT = -1  # cache slot of a token that is not stored (padding)

# Cache layouts (kv_format of vesk_mla.write_kv_cache): the cache tensor's dtype and row width.
KV_FORMATS = {
    "bf16": (torch.bfloat16, CACHE_ROW),
    "fp8_576": (torch.float8_e4m3fn, CACHE_ROW),  # codes of latent and rope, value / K_SCALE
    "fp8_656": (torch.uint8, 656),  # 512 latent codes | 4 float32 tile scales | 64 bf16 rope
}
E4M3_MAX = 448.0  # the largest e4m3 code: the writer saturates beyond it
SCALE_TILE = 128  # latent values per scale of "fp8_656"
# The one scale of the "fp8_576" cache, a calibration constant as an engine fixes it per model
# before serving. Over four random prompts of 256 tokens for each of the weights of seeds 0 to 9,
# the latents after kv_a_layernorm reach |5.03| and the rotated rope keys |3.93| (both layers);
# 448 x 2^-6 = 7 covers that with 39 % headroom, anything beyond saturates at +-7. A power of two
# keeps value / scale and code x scale exact, so the codes are e4m3's own rounding of the bf16
# values.
K_SCALE = 2.0**-6

PROMPT_LENGTHS = (61, 128, 7, 150)  # within a page, two full pages, a few tokens, three pages
PADDED_SLOT = 2  # position of the empty slot in the decode batch
NEW_TOKENS = 12  # generated per sequence: one by the prefill, the rest by decode steps

# bf16 unit roundoff (half an ulp at 1).
U_BF16 = 2.0**-8
# Logit tolerance, in units of the largest |logit| of the model's own forward. The engine path
# computes what the model computes except that four values per layer are rounded to bf16: the
# absorbed query, the cache row (latent and rope key), the probabilities the kernel multiplies
# with the values, and the kernel's output. Each is a relative error of at most U_BF16 (the
# kernel's float32 accumulation is 2^16 times finer) and moves the layer's attention output by
# about as much relatively: a score changes by at most 2 U_BF16 times the sum of its products'
# magnitudes (about a unit here), a softmax weight relatively by as much. These errors are
# independent from element to element and largely cancel in the projections that follow; the
# residual stream, the norms and the output head carry them to the logits at about one U_BF16
# of the largest logit (0.7 to 1.1 U_BF16 over seeds 0 to 9). The tolerance of 4 U_BF16 leaves
# room for that and is still at least 16 times smaller than the logit error of a missing causal
# mask, a cache row at the wrong slot, an unrotated rope key or the softmax scale of the
# 576-wide head instead of the model's (tests/python/test_example_decode.py).
LOGIT_TOLERANCE = 4 * U_BF16
# The FP8 layouts are checked against the model whose attention reads the latents and rope keys
# as the cache holds them, decoded (code x scale); their tolerances follow the same reasoning.
# - "fp8_576": the kernel folds k_scale out and widens the codes exactly, so the cache's values
#   are the reference's and three bf16 roundings are left (query, probabilities, output). But
#   from the second layer on, the latents the engine writes differ from the model's by the first
#   layer's roundings, and where the two lie on either side of an e4m3 rounding boundary they are
#   stored as neighbouring codes, a step of 6 to 12 % of the value (10 % of the second layer's
#   latent values at seed 4). That moves the logits more than the roundings alone: 1.1 to 1.8
#   U_BF16 of the largest logit over seeds 0 to 9. The bf16 tolerance, 4 U_BF16, covers that
#   with 2.2 times headroom.
# - "fp8_656": the kernel widens every latent value to bf16(code x scale), a fourth rounding of
#   U_BF16 on both the scores and the values, in place of the bf16 cache's rounding of the row
#   (the reference gets the float32 product; the rope is the stored bf16 in both). From the
#   second layer on, a tile's scale (max |value| / 448) also follows the slightly different
#   latents, which moves the value of every code of the tile (26 to 30 % of the second layer's
#   latent values at seed 4, by 0.65 % at the median), besides the neighbouring codes. Measured:
#   1.6 to 2.7 U_BF16 over seeds 0 to 9; the tolerance of 6 U_BF16 covers that with 2.2 times
#   headroom and is still 11 times smaller than the smallest fault error above (the softmax
#   scale of the 576-wide head; 17 times for the other two layouts).
LOGIT_TOLERANCES = {"bf16": LOGIT_TOLERANCE, "fp8_576": 4 * U_BF16, "fp8_656": 6 * U_BF16}
# --q-fp8 ("fp8_576"): the kernel also rounds the absorbed query to e4m3 (one scale per query
# row), a relative error of up to 2^-4 (16 U_BF16) per element, in the scores only (the values
# stay exact); the model's own attention has no such query, so the check keeps the reference
# over the decoded cache and widens the tolerance by what that rounding was measured to do:
# 3.2 to 4.4 U_BF16 of the largest logit over seeds 0 to 6 (1.1 to 1.8 without it). The
# tolerance of 10 U_BF16 covers that with 2.3 times headroom and is still 6.6 times smaller than
# the smallest fault error above. The query's rounding is far coarser than bf16's: greedy choices
# that come close to a tie flip more often (seeds 2, 3 and 5 differ from the model over the
# decoded cache, at margins of 0.1 to 0.5), which is why the mode is not the default.
# --q-fp8 with "fp8_656": the query's latent part is rounded to e4m3 with a scale per row and
# 128-column group (the rope stays bf16), on top of that layout's widening. Measured: 2.9 to 4.5
# U_BF16 of the largest logit over seeds 0 to 6; the same tolerance covers it with 2.2 times
# headroom (seeds 1, 2 and 3 flip near ties against the model over the decoded cache).
Q_FP8_LOGIT_TOLERANCE = 10 * U_BF16
# The default weights and prompts. Greedy tokens are compared exactly, so nowhere may the model's
# top two logits come within the engine path's change of their gap (a tie at bf16 precision,
# which either path may break its own way). Over seeds 0 to 9 some generated position comes that
# close (a margin below 1 in the report) for 3 seeds with the bf16 cache, 7 with "fp8_576" and 5
# with "fp8_656"; at seed 4 the closest choices stand 10.9, 16.5 and 4.0 times that change apart.
SEED = 4


def small_config() -> Glm4MoeLiteConfig:
    """A two-layer GLM-4 MoE Lite (a dense layer, then a mixture of experts) whose cache rows are
    576 wide, small enough to run in seconds on two CPU cores.

    Every token goes to all four routed experts, weighted by the router. With fewer experts per
    token, routing is a discontinuous choice: some token of a random-weight model sits within a
    bf16 rounding of a tie between two experts, and the rounding of the cache alone would send
    it to a different expert. Weights are drawn with std 0.05 (instead of 0.02) so that the
    attention scores spread (standard deviation about 0.5, largest about 2.5): attention then
    depends on which keys it sees, and a wrong position, mask or cache row shows in the logits.
    """
    return Glm4MoeLiteConfig(
        vocab_size=512, hidden_size=256, intermediate_size=512, moe_intermediate_size=128,
        num_hidden_layers=2, num_attention_heads=16, num_key_value_heads=16,
        n_routed_experts=4, num_experts_per_tok=4, n_shared_experts=1,
        q_lora_rank=128, kv_lora_rank=LATENT_DIM, qk_rope_head_dim=ROPE_DIM,
        qk_nope_head_dim=64, v_head_dim=64, max_position_embeddings=4096,
        initializer_range=0.05, bos_token_id=None, eos_token_id=None, pad_token_id=None)


def build_model(seed: int, device: torch.device) -> Glm4MoeLiteForCausalLM:
    """The unmodified model with random weights, in float32, eager (plain PyTorch) attention."""
    torch.manual_seed(seed)
    model = Glm4MoeLiteForCausalLM._from_config(small_config(), attn_implementation="eager",
                                                experts_implementation="eager")
    return model.to(device).eval()


# ----------------------------------------------------------------------------------------------
# Paged latent cache
# ----------------------------------------------------------------------------------------------

class PagedLatentCache:
    """The latent cache of every layer, (num_pages, 64, 1, W) each in kv_format's layout, and
    its page allocator.

    Row r of page p holds one token's [latent (512) | rope key (64)] (as values, or as codes and
    scales); its flat slot is p * 64 + r. All layers share the page numbering, so one page table
    serves every layer. k_scale is the scale of a "fp8_576" cache (None for the others).
    """

    def __init__(self, num_layers: int, num_pages: int, device: torch.device, seed: int = 0,
                 kv_format: str = "bf16"):
        dtype, width = KV_FORMATS[kv_format]
        self.kv_format = kv_format
        self.k_scale = K_SCALE if kv_format == "fp8_576" else None
        self.layers = [torch.zeros(num_pages, PAGE_SIZE, LATENT_HEADS, width, dtype=dtype,
                                   device=device) for _ in range(num_layers)]
        # Pages leave the free list in a shuffled order, so a sequence's pages lie scattered over
        # the cache as they do in a long-running engine.
        order = torch.randperm(num_pages, generator=torch.Generator().manual_seed(seed))
        self.free_pages = order.tolist()

    def allocate(self) -> int:
        if not self.free_pages:
            raise RuntimeError("latent cache is full")
        return self.free_pages.pop()


def write_cache(kcache: torch.Tensor, slots: torch.Tensor, latent: torch.Tensor,
                k_rope: torch.Tensor, kv_format: str = "bf16",
                k_scale: float | None = None) -> None:
    """Stores [latent | k_rope] of each token at its flat slot in kv_format's layout (rounded to
    bf16 first, then quantised by the FP8 layouts); tokens with slot NO_SLOT are skipped.
    slots (B, S) int64, latent (B, S, 512), k_rope (B, S, 64)."""
    vesk_mla.write_kv_cache(latent.reshape(-1, LATENT_DIM).to(QUERY_DTYPE),
                            k_rope.reshape(-1, ROPE_DIM).to(QUERY_DTYPE), kcache,
                            slots.reshape(-1), kv_format, k_scale)


def attend_cache(q: torch.Tensor, kcache: torch.Tensor, kv_format: str, k_scale: float | None,
                 step: MlaStep, softmax_scale: float, q_fp8: bool = False) -> torch.Tensor:
    """The kernel's attention of q (B, S, H, 576) over one layer's cache: the softmax-weighted
    sum of the (decoded) latents, (B, S, H, 512) in q's dtype. q_fp8: the FP8 operator's mode
    that quantises the query to e4m3 and scores on FP8 tensor cores ("fp8_576")."""
    if kv_format == "bf16":
        out, _ = vesk_mla.mha_fwd_kvcache_mla(
            q, kcache, kcache[..., :LATENT_DIM], LATENT_DIM, step.seqlens_k, step.block_table,
            softmax_scale, step.causal, step.tile_scheduler_metadata, step.num_splits)
    else:
        out, _ = vesk_mla.mha_fwd_kvcache_mla_fp8(
            q, kcache, kv_format, k_scale, LATENT_DIM, step.seqlens_k, step.block_table,
            softmax_scale, step.causal, step.tile_scheduler_metadata, step.num_splits,
            q_fp8=q_fp8)
    return out


def decoded_rows(kcache: torch.Tensor, kv_format: str, k_scale: float | None) -> torch.Tensor:
    """Every cache row as the kernel reads it, float32 (num_pages, page_size, 576)."""
    rows = kcache[:, :, 0]
    if kv_format == "bf16":
        return rows.float()
    if kv_format == "fp8_576":
        return rows.float() * k_scale
    raw = rows.contiguous()
    codes = raw[..., :LATENT_DIM].view(torch.float8_e4m3fn).float()
    scales = raw[..., LATENT_DIM:LATENT_DIM + 16].view(torch.float32)
    rope = raw[..., LATENT_DIM + 16:].view(torch.bfloat16).float()
    latent = codes * scales.repeat_interleave(LATENT_DIM // scales.shape[-1], dim=-1)
    return torch.cat((latent, rope), dim=-1)


def top_positions(q: torch.Tensor, kcache: torch.Tensor, kv_format: str, k_scale: float | None,
                  step: MlaStep, topk: int) -> torch.Tensor:
    """A stand-in indexer: for each query token, the `topk` cached positions it may see with the
    largest absorbed-query score (summed over the heads) against the decoded cache row; int32
    (B, S, topk), padded with -1 where the token sees fewer positions."""
    batch, seqlen = q.shape[:2]
    rows = decoded_rows(kcache, kv_format, k_scale)
    page_size = rows.shape[1]
    max_len = step.block_table.shape[1] * page_size
    pos = torch.arange(max_len, device=q.device)
    keys = rows[step.block_table[:, pos // page_size], pos % page_size]  # (B, L, 576)
    scores = torch.einsum("bshc,blc->bsl", q.float(), keys)
    last = (step.seqlens_k.long()[:, None] - seqlen
            + torch.arange(seqlen, device=q.device)[None, :])  # (B, S) last visible position
    visible = pos[None, None, :] <= last[..., None]
    scores = scores.masked_fill(~visible, float("-inf"))
    k = min(topk, max_len)
    best = scores.topk(k, dim=-1)
    indices = torch.where(best.values.isfinite(), best.indices, -1).to(torch.int32)
    if k < topk:
        indices = torch.nn.functional.pad(indices, (0, topk - k), value=-1)
    return indices.contiguous()


def attend_cache_sparse(q: torch.Tensor, kcache: torch.Tensor, kv_format: str,
                        k_scale: float | None, step: MlaStep, softmax_scale: float,
                        indices: torch.Tensor) -> torch.Tensor:
    """The sparse kernel's attention of q over the cache positions `indices` names."""
    out, _ = vesk_mla.mha_fwd_kvcache_mla_sparse(
        q, kcache, kv_format, k_scale, LATENT_DIM, indices, step.seqlens_k, step.block_table,
        softmax_scale, step.causal)
    return out


# ----------------------------------------------------------------------------------------------
# One forward pass of a batch: where its tokens go and what every layer's attention reads
# ----------------------------------------------------------------------------------------------

@dataclass
class Sequence:
    """One request: its tokens, its cache pages and the logits the engine computed for it."""

    tokens: list[int]  # the prompt, then the generated tokens
    prompt_length: int
    pages: list[int] = field(default_factory=list)
    num_cached: int = 0  # tokens whose latent is in the cache
    logits: list[torch.Tensor] = field(default_factory=list)  # (n, vocab) per forward pass


@dataclass
class MlaStep:
    """The attention metadata of one forward pass, shared by all layers."""

    seqlens_k: torch.Tensor  # (B,) int32: keys of each sequence, this pass's tokens included
    block_table: torch.Tensor  # (B, max pages) int32: cache pages of each sequence, -1 after
    positions: torch.Tensor  # (B, S) int64: position of each new token in its sequence
    slots: torch.Tensor  # (B, S) int64: cache slot of each new token, NO_SLOT for padding
    causal: bool
    tile_scheduler_metadata: torch.Tensor
    num_splits: torch.Tensor


def plan_step(batch: list[Sequence | None], seqlen_q: int, cache: PagedLatentCache,
              num_heads: int, device: torch.device) -> MlaStep:
    """Takes pages for seqlen_q new tokens of every sequence and plans the pass; None entries
    are padded slots (no keys, a page-table row of -1, nothing written)."""
    for seq in batch:
        if seq is not None:
            while len(seq.pages) * PAGE_SIZE < seq.num_cached + seqlen_q:
                seq.pages.append(cache.allocate())
    width = max([len(seq.pages) for seq in batch if seq is not None] + [1])
    block_table = torch.full((len(batch), width), -1, dtype=torch.int32)
    seqlens = torch.zeros(len(batch), dtype=torch.int32)
    first = torch.zeros(len(batch), 1, dtype=torch.int64)  # position of the first new token
    for b, seq in enumerate(batch):
        if seq is not None:
            block_table[b, :len(seq.pages)] = torch.tensor(seq.pages, dtype=torch.int32)
            seqlens[b] = seq.num_cached + seqlen_q
            first[b] = seq.num_cached
    positions = first + torch.arange(seqlen_q)  # (B, S)
    # Token at position p of sequence b: row p % 64 of page block_table[b, p // 64].
    pages = torch.gather(block_table.long(), 1, positions // PAGE_SIZE)
    slots = pages * PAGE_SIZE + positions % PAGE_SIZE
    padded = torch.tensor([seq is None for seq in batch]).unsqueeze(1)
    slots = slots.masked_fill(padded, NO_SLOT)

    seqlens_k = seqlens.to(device)
    # The query heads sharing a key head become query rows: the kernel sees
    # seqlen_q * num_heads rows of one head per sequence, and the plan is cut for that.
    metadata, num_splits = vesk_mla.get_mla_metadata(
        seqlens_k, seqlen_q * num_heads // LATENT_HEADS, LATENT_HEADS)
    # Causal among the pass's own tokens (the prompt in a prefill); with one query row per
    # sequence the kernel has nothing to mask.
    return MlaStep(seqlens_k, block_table.to(device), positions.to(device), slots.to(device),
                   causal=True, tile_scheduler_metadata=metadata, num_splits=num_splits)


# ----------------------------------------------------------------------------------------------
# Absorbed MLA attention over the paged cache
# ----------------------------------------------------------------------------------------------

class AbsorbedMlaAttention(nn.Module):
    """Takes the place of a Glm4MoeLiteAttention, with its weights, and attends over the paged
    latent cache through vesk_mla.

    Per head h, the model scores a query against the key [W_UK[h] c | k_rope] expanded from the
    latent c, and averages the values W_UV[h] c. Scores are linear in c, so the engine scores the
    absorbed query [q_nope @ W_UK[h] | q_rope] against the cached row [c | k_rope] directly, and
    the values' average is W_UV[h] applied to the average of the latents, which the kernel
    returns.
    """

    def __init__(self, attn: nn.Module, kcache: torch.Tensor, kv_format: str = "bf16",
                 k_scale: float | None = None):
        super().__init__()
        config = attn.config
        if config.kv_lora_rank != LATENT_DIM or config.qk_rope_head_dim != ROPE_DIM:
            raise ValueError(f"the cache rows hold a {LATENT_DIM}-wide latent and a "
                             f"{ROPE_DIM}-wide rope key")
        self.num_heads = attn.num_heads
        self.nope_dim = attn.qk_nope_head_dim
        self.v_dim = attn.v_head_dim
        self.softmax_scale = attn.scaling
        self.rope_interleave = config.rope_interleave
        # The model's own projections and norms, shared with it.
        self.q_proj, self.q_a_proj = attn.q_proj, attn.q_a_proj
        self.q_a_layernorm, self.q_b_proj = attn.q_a_layernorm, attn.q_b_proj
        self.kv_a_proj_with_mqa = attn.kv_a_proj_with_mqa
        self.kv_a_layernorm = attn.kv_a_layernorm
        self.o_proj = attn.o_proj
        # kv_b_proj maps the latent to [k_nope | v] of every head: (H * (nope + v), 512).
        w_kv = attn.kv_b_proj.weight.detach().view(self.num_heads, self.nope_dim + self.v_dim,
                                                   LATENT_DIM)
        self.register_buffer("w_uk", w_kv[:, :self.nope_dim].clone(), persistent=False)
        self.register_buffer("w_uv", w_kv[:, self.nope_dim:].clone(), persistent=False)
        self.kcache = kcache
        self.kv_format, self.k_scale = kv_format, k_scale
        # With a top-k, each token attends only to the positions the stand-in indexer picks
        # (kept in `picked`, one (B, S, topk) tensor per pass, for the reference).
        self.sparse_topk = None
        # The FP8 operator's quantised-query mode (main's q_fp8).
        self.q_fp8 = False
        # first page of a sequence -> {position: the positions its token attended to}
        self.picked: dict[int, dict[int, torch.Tensor]] = {}

    def record_picked(self, step: MlaStep, indices: torch.Tensor) -> None:
        for b in range(indices.shape[0]):
            for s in range(indices.shape[1]):
                if int(step.slots[b, s]) != NO_SLOT:
                    first_page = int(step.block_table[b, 0])
                    self.picked.setdefault(first_page, {})[int(step.positions[b, s])] = (
                        indices[b, s].cpu())

    def forward(self, hidden_states, position_embeddings, attention_mask=None, mla_step=None,
                **kwargs):
        # The model's attention_mask goes unused: the kernel masks by seqlens_k and causality.
        if mla_step is None:
            raise ValueError("AbsorbedMlaAttention needs the pass's MlaStep (mla_step=...)")
        batch, seqlen, _ = hidden_states.shape
        if self.q_a_proj is None:
            q = self.q_proj(hidden_states)
        else:
            q = self.q_b_proj(self.q_a_layernorm(self.q_a_proj(hidden_states)))
        q = q.view(batch, seqlen, self.num_heads, -1)
        q_nope, q_rope = q.split([self.nope_dim, ROPE_DIM], dim=-1)

        latent, k_rope = self.kv_a_proj_with_mqa(hidden_states).split([LATENT_DIM, ROPE_DIM],
                                                                      dim=-1)
        latent = self.kv_a_layernorm(latent)
        # Rope as the model applies it, on (batch, seqlen, heads, 64): cos and sin are
        # (batch, seqlen, 64), broadcast over the heads.
        cos, sin = position_embeddings
        rotate = apply_rotary_pos_emb_interleave if self.rope_interleave else apply_rotary_pos_emb
        q_rope, k_rope = rotate(q_rope, k_rope.unsqueeze(2), cos, sin, unsqueeze_dim=2)

        write_cache(self.kcache, mla_step.slots, latent, k_rope.squeeze(2), self.kv_format,
                    self.k_scale)

        q_latent = torch.einsum("bshn,hnc->bshc", q_nope, self.w_uk)  # (B, S, H, 512)
        q_kernel = torch.cat((q_latent, q_rope), dim=-1).to(QUERY_DTYPE)  # (B, S, H, 576)
        if self.sparse_topk is None:
            out = attend_cache(q_kernel, self.kcache, self.kv_format, self.k_scale, mla_step,
                               self.softmax_scale, self.q_fp8)
        else:
            indices = top_positions(q_kernel, self.kcache, self.kv_format, self.k_scale,
                                    mla_step, self.sparse_topk)
            self.record_picked(mla_step, indices)
            out = attend_cache_sparse(q_kernel, self.kcache, self.kv_format, self.k_scale,
                                      mla_step, self.softmax_scale, indices)
        value = torch.einsum("bshc,hvc->bshv", out.to(hidden_states.dtype), self.w_uv)
        return self.o_proj(value.reshape(batch, seqlen, self.num_heads * self.v_dim)), None


def install_absorbed_attention(model: nn.Module, cache: PagedLatentCache) -> None:
    """Replaces every layer's attention by AbsorbedMlaAttention over that layer's cache."""
    for layer, kcache in zip(model.model.layers, cache.layers):
        layer.self_attn = AbsorbedMlaAttention(layer.self_attn, kcache, cache.kv_format,
                                               cache.k_scale)


# ----------------------------------------------------------------------------------------------
# Prefill and decode loop
# ----------------------------------------------------------------------------------------------

def forward_pass(model, batch: list[Sequence | None], new_tokens: list[list[int]],
                 cache: PagedLatentCache, device: torch.device) -> torch.Tensor:
    """Runs the model on the next len(new_tokens[b]) tokens of every sequence (equal counts),
    storing their latents; returns the logits (B, S, vocab)."""
    seqlen_q = len(new_tokens[0])
    step = plan_step(batch, seqlen_q, cache, model.config.num_attention_heads, device)
    # The model runs as it is (embeddings, rope tables from the positions, MLPs, head); its own
    # cache stays off, and every attention layer receives the step through the forward's
    # keyword arguments.
    logits = model(input_ids=torch.tensor(new_tokens, device=device),
                   position_ids=step.positions, use_cache=False, mla_step=step).logits
    for seq in batch:
        if seq is not None:
            seq.num_cached += seqlen_q
    return logits


def prefill(model, seq: Sequence, cache: PagedLatentCache, device: torch.device) -> None:
    """The whole prompt in one pass (causal over its own rows); takes the first greedy token.
    The logits of every prompt position are kept for the check (an engine would compute only
    the last one, with logits_to_keep=1)."""
    logits = forward_pass(model, [seq], [seq.tokens[:seq.prompt_length]], cache, device)[0]
    seq.logits.append(logits.float().cpu())
    seq.tokens.append(int(logits[-1].argmax()))


def decode(model, batch: list[Sequence | None], steps: int, cache: PagedLatentCache,
           device: torch.device) -> None:
    """Greedy decoding of every sequence of the batch, one token each per step."""
    for _ in range(steps):
        new_tokens = [[seq.tokens[-1]] if seq is not None else [0] for seq in batch]
        logits = forward_pass(model, batch, new_tokens, cache, device)[:, 0]
        for b, seq in enumerate(batch):
            if seq is not None:
                seq.logits.append(logits[b:b + 1].float().cpu())
                seq.tokens.append(int(logits[b].argmax()))


# ----------------------------------------------------------------------------------------------
# What an FP8 cache holds for the model's latents, decoded
# ----------------------------------------------------------------------------------------------

def e4m3(x: torch.Tensor) -> torch.Tensor:
    """float32 -> e4m3 codes, round to nearest even, saturated at +-448 as the cache writer
    does. Clamping first makes the saturation independent of what torch's float8_e4m3fn cast
    does beyond 448 (e4m3fn has no infinity); rounding is monotone and 448 is a code, so the
    clamped cast is the saturating conversion."""
    return x.clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn)


def divide_f32(x: torch.Tensor, y: torch.Tensor) -> torch.Tensor:
    """The correctly rounded float32 quotient of float32 tensors (the float64 quotient rounded
    once: float64 holds more than twice float32's precision)."""
    return (x.double() / y.double()).float()


def cached_latent(latent: torch.Tensor, kv_format: str, k_scale: float | None) -> torch.Tensor:
    """(..., 512): the latents as a cache of kv_format holds them, decoded to float32 as code x
    scale (a float32 product): the bf16 value the writer is given, quantised as it quantises."""
    values = latent.to(QUERY_DTYPE).float()
    if kv_format == "bf16":
        return values.to(latent.dtype)
    if kv_format == "fp8_576":
        scale = torch.tensor(k_scale, dtype=torch.float32, device=latent.device)
        return (e4m3(divide_f32(values, scale)).float() * scale).to(latent.dtype)
    tiles = values.unflatten(-1, (LATENT_DIM // SCALE_TILE, SCALE_TILE))
    scales = divide_f32(tiles.abs().amax(-1, keepdim=True),
                        torch.tensor(E4M3_MAX, device=latent.device))
    # A tile of zeros stores scale 0 and codes 0.
    quotients = torch.where(scales == 0, torch.zeros_like(tiles), divide_f32(tiles, scales))
    return (e4m3(quotients).float() * scales).flatten(-2).to(latent.dtype)


def cached_rope(k_rope: torch.Tensor, kv_format: str, k_scale: float | None) -> torch.Tensor:
    """(..., 64): the rope keys as a cache of kv_format holds them, decoded: code x k_scale for
    "fp8_576", the stored bf16 value for the others."""
    values = k_rope.to(QUERY_DTYPE).float()
    if kv_format == "fp8_576":
        scale = torch.tensor(k_scale, dtype=torch.float32, device=k_rope.device)
        values = e4m3(divide_f32(values, scale)).float() * scale
    return values.to(k_rope.dtype)


class DecodedFromCache(nn.Module):
    """Wraps a module (the attention's kv_a_layernorm) so that its output is replaced by what
    the cache holds for it, decoded."""

    def __init__(self, module: nn.Module, decoded):
        super().__init__()
        self.module, self.decoded = module, decoded

    def forward(self, *args, **kwargs):
        return self.decoded(self.module(*args, **kwargs))


@contextlib.contextmanager
def attention_over_decoded_cache(model: nn.Module, kv_format: str, k_scale: float | None):
    """Within the block, the model's own attention (its code unchanged) sees the latents after
    kv_a_layernorm and the rope keys after rope as a cache of kv_format holds them, decoded.
    The norms are wrapped in the model, and the rope functions in the module that the
    attention's forward looks them up in (the query's rope is left as it is)."""
    attentions = [layer.self_attn for layer in model.model.layers]
    norms = [attn.kv_a_layernorm for attn in attentions]
    rotations = {name: getattr(modeling_glm4_moe_lite, name)
                 for name in ("apply_rotary_pos_emb", "apply_rotary_pos_emb_interleave")}

    def with_cached_key(rotate):
        def rotate_then_decode(q, k, *args, **kwargs):
            q_embed, k_embed = rotate(q, k, *args, **kwargs)
            return q_embed, cached_rope(k_embed, kv_format, k_scale)
        return rotate_then_decode

    try:
        for attn, norm in zip(attentions, norms):
            attn.kv_a_layernorm = DecodedFromCache(
                norm, lambda latent: cached_latent(latent, kv_format, k_scale))
        for name, rotate in rotations.items():
            setattr(modeling_glm4_moe_lite, name, with_cached_key(rotate))
        yield model
    finally:
        for attn, norm in zip(attentions, norms):
            attn.kv_a_layernorm = norm
        for name, rotate in rotations.items():
            setattr(modeling_glm4_moe_lite, name, rotate)


# ----------------------------------------------------------------------------------------------
# Check against the model's own attention, report
# ----------------------------------------------------------------------------------------------

@dataclass
class ModelCheck:
    """The engine path against the model's own forward on the same tokens."""

    reference_tokens: list[list[int]]  # the model's greedy choice where the engine chose a token
    positions: int  # positions whose logits were compared (every prompt and decode position)
    max_logit_error: float
    logit_scale: float  # largest |logit| of the model
    # The model's closest greedy choice: the gap between its top two logits there, and that gap
    # divided by how much the engine path changed it (above 1: the engine makes the same choice).
    closest_gap: float
    closest_gap_margin: float


@dataclass
class QuantizationEffect:
    """An FP8 cache's engine path against the unmodified model (information, not a check)."""

    tokens_agreeing: int  # generated tokens that are the unmodified model's greedy choice too
    tokens: int
    max_logit_error: float
    logit_scale: float


@dataclass
class Report:
    device: str
    kv_format: str
    q_fp8: bool  # the query quantised to e4m3 by the kernel
    prompt_lengths: list[int]
    generated: list[list[int]]  # greedy tokens of the engine path, per sequence
    check: ModelCheck  # against the model fed what the cache holds (bf16: the unmodified model)
    quantization: QuantizationEffect | None  # FP8 layouts only
    engine_seconds: float  # prefill and decode through vesk_mla
    reference_seconds: float  # the model's own forward over the same tokens

    @property
    def relative_tolerance(self) -> float:
        return Q_FP8_LOGIT_TOLERANCE if self.q_fp8 else LOGIT_TOLERANCES[self.kv_format]

    @property
    def tolerance(self) -> float:
        return self.relative_tolerance * self.check.logit_scale

    @property
    def tokens_match(self) -> bool:
        return self.generated == self.check.reference_tokens

    @property
    def ok(self) -> bool:
        return self.tokens_match and self.check.max_logit_error <= self.tolerance


@contextlib.contextmanager
def attention_over_picked_positions(reference_model, engine_model):
    """Within the block, each layer of the model's own attention (its code unchanged) lets a
    token see only the positions the engine's indexer picked for it in that layer; the block
    yields a function that selects the sequence (by its first page) the next forward runs."""
    attentions = [layer.self_attn for layer in reference_model.model.layers]
    picked = [layer.self_attn.picked for layer in engine_model.model.layers]
    current = {}

    def select(seq: Sequence) -> None:
        current["page"] = seq.pages[0]

    def masked(forward, table):
        def run(hidden_states, *args, attention_mask=None, **kwargs):
            length = hidden_states.shape[1]
            mask = torch.full((1, 1, length, length), float("-inf"),
                              device=hidden_states.device, dtype=hidden_states.dtype)
            for pos, seen in table[current["page"]].items():
                if pos < length:
                    seen = seen[seen >= 0].long()
                    mask[0, 0, pos, seen] = 0.0
            return forward(hidden_states, *args, attention_mask=mask, **kwargs)
        return run

    for attn, table in zip(attentions, picked):
        attn.forward = masked(attn.forward, table)
    try:
        yield select
    finally:
        for attn in attentions:
            del attn.forward


def check_against_model(reference_model, sequences: list[Sequence],
                        device: torch.device, select=None) -> ModelCheck:
    """Runs the model on each whole sequence (all but its last token, in one causal forward)
    and compares: its greedy tokens, the largest logit difference to the engine path, and how
    close the model's greedy choices come to a tie."""
    tokens, errors, scales, closest = [], [], [], (float("inf"), float("inf"))
    positions = 0
    with torch.no_grad():
        for seq in sequences:
            if select is not None:
                select(seq)
            ids = torch.tensor([seq.tokens[:-1]], device=device)
            ref = reference_model(input_ids=ids, use_cache=False).logits[0].float().cpu()
            ours = torch.cat(seq.logits)
            positions += ours.shape[0]
            errors.append(float((ours - ref).abs().max()))
            scales.append(float(ref.abs().max()))

            generated = slice(seq.prompt_length - 1, None)  # positions that chose a new token
            top2 = ref[generated].topk(2, dim=-1)
            tokens.append(top2.indices[:, 0].tolist())
            gap = top2.values[:, 0] - top2.values[:, 1]
            ours_top2 = ours[generated].gather(1, top2.indices)
            change = (ours_top2[:, 0] - ours_top2[:, 1] - gap).abs()
            margin = gap / change.clamp(min=1e-30)
            i = int(margin.argmin())
            closest = min(closest, (float(margin[i]), float(gap[i])))
    return ModelCheck(tokens, positions, max(errors), max(scales), closest_gap=closest[1],
                      closest_gap_margin=closest[0])


def quantization_effect(reference_model, sequences: list[Sequence], generated: list[list[int]],
                        device: torch.device) -> QuantizationEffect:
    """The unmodified model on the engine's tokens: at how many generated positions it makes
    the engine's greedy choice, and the largest logit difference."""
    check = check_against_model(reference_model, sequences, device)
    pairs = [(ours, ref) for seq_ours, seq_ref in zip(generated, check.reference_tokens)
             for ours, ref in zip(seq_ours, seq_ref)]
    return QuantizationEffect(sum(ours == ref for ours, ref in pairs), len(pairs),
                              check.max_logit_error, check.logit_scale)


def pick_device(choice: str) -> torch.device:
    hopper = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if choice == "cuda" and not hopper:
        sys.exit("no GPU of compute capability 9.0 available")
    return torch.device("cuda" if choice == "cuda" or (choice == "auto" and hopper) else "cpu")


def synchronize(device: torch.device) -> None:
    if device.type == "cuda":
        torch.cuda.synchronize()


def main(device: str = "auto", new_tokens: int = NEW_TOKENS, seed: int = SEED,
         verbose: bool = True, kv_format: str = "bf16", sparse_topk: int | None = None,
         q_fp8: bool = False) -> Report:
    """Prefills and decodes the sample prompts through vesk_mla over a cache of kv_format,
    checks the result against the model's own forward and returns (and prints) the report.
    q_fp8 (an FP8 layout, dense attention): the operator's mode with the query quantised to
    e4m3."""
    if kv_format not in KV_FORMATS:
        raise ValueError(f"kv_format must be one of {', '.join(KV_FORMATS)}, not {kv_format!r}")
    if q_fp8 and (kv_format == "bf16" or sparse_topk is not None):
        raise ValueError("q_fp8 is a mode of the dense attention over an FP8 cache")
    dev = pick_device(device)
    reference_model = build_model(seed, dev)
    config = reference_model.config
    gen = torch.Generator().manual_seed(seed)
    sequences = [Sequence(torch.randint(config.vocab_size, (n,), generator=gen).tolist(), n)
                 for n in PROMPT_LENGTHS]
    pages_needed = sum(-(-(n + new_tokens) // PAGE_SIZE) for n in PROMPT_LENGTHS)
    cache = PagedLatentCache(config.num_hidden_layers, pages_needed + 4, dev, seed, kv_format)

    engine_model = copy.deepcopy(reference_model)
    install_absorbed_attention(engine_model, cache)
    for layer in engine_model.model.layers:
        layer.self_attn.q_fp8 = q_fp8
    if sparse_topk is not None:
        if sparse_topk < 1:
            raise ValueError(f"sparse_topk must be at least 1, not {sparse_topk}")
        for layer in engine_model.model.layers:
            layer.self_attn.sparse_topk = sparse_topk
    batch: list[Sequence | None] = list(sequences)
    batch.insert(PADDED_SLOT, None)

    start = time.perf_counter()
    with torch.no_grad():
        for seq in sequences:
            prefill(engine_model, seq, cache, dev)
        decode(engine_model, batch, new_tokens - 1, cache, dev)
    synchronize(dev)
    engine_seconds = time.perf_counter() - start

    generated = [seq.tokens[seq.prompt_length:] for seq in sequences]
    start = time.perf_counter()
    # A bf16 cache is checked against the unmodified model (its rounding is in the tolerance),
    # an FP8 one against the model that reads what the cache holds.
    reading = (contextlib.nullcontext() if kv_format == "bf16" else
               attention_over_decoded_cache(reference_model, kv_format, cache.k_scale))
    sparse = (contextlib.nullcontext() if sparse_topk is None else
              attention_over_picked_positions(reference_model, engine_model))
    with reading, sparse as select:
        check = (check_against_model(reference_model, sequences, dev) if select is None else
                 check_against_model(reference_model, sequences, dev, select))
    synchronize(dev)
    reference_seconds = time.perf_counter() - start
    quantization = (None if kv_format == "bf16" else
                    quantization_effect(reference_model, sequences, generated, dev))
    report = Report(
        device=(f"GPU ({torch.cuda.get_device_name()})" if dev.type == "cuda"
                else f"simulated device ({vesk_mla.sim.sm_count()} SMs, CPU tensors)"),
        kv_format=kv_format, q_fp8=q_fp8, prompt_lengths=list(PROMPT_LENGTHS),
        generated=generated,
        check=check, quantization=quantization, engine_seconds=engine_seconds,
        reference_seconds=reference_seconds)
    if verbose:
        print_report(report, config)
    return report


CACHE_ROWS = {
    "bf16": f"{CACHE_ROW} bf16 (latent {LATENT_DIM} | rope key {ROPE_DIM})",
    "fp8_576": f"{CACHE_ROW} e4m3 codes x k_scale {K_SCALE:g} (latent {LATENT_DIM} | rope key "
               f"{ROPE_DIM})",
    "fp8_656": f"656 bytes (latent {LATENT_DIM} e4m3 codes | {LATENT_DIM // SCALE_TILE} float32 "
               f"scales of {SCALE_TILE} | rope key {ROPE_DIM} bf16)",
}


def print_report(report: Report, config) -> None:
    check = report.check
    fp8 = report.quantization is not None
    reference = ("the model's own attention over the decoded cache" if fp8
                 else "the model's own attention")
    print(f"GLM-4 MoE Lite ({config.num_hidden_layers} layers, {config.num_attention_heads} "
          f"heads, random weights) decoding through vesk_mla on the {report.device}")
    print(f"  paged latent cache \"{report.kv_format}\": pages of {PAGE_SIZE} rows of "
          f"{CACHE_ROWS[report.kv_format]}; decode batch of {len(report.prompt_lengths) + 1}, "
          f"slot {PADDED_SLOT} padded")
    if report.q_fp8:
        groups = "row" if report.kv_format == "fp8_576" else "row and 128-column group"
        print(f"  q_fp8: the kernel quantises the query to e4m3 (one scale per query {groups}) "
              "and scores on FP8 tensor cores")
    for n, ours, ref in zip(report.prompt_lengths, report.generated, check.reference_tokens):
        differs = "" if ours == ref else f"   the model: {ref}"
        print(f"  prompt of {n:3d} tokens -> {ours}{differs}")
    print(f"  greedy tokens vs. {reference}: "
          f"{'identical' if report.tokens_match else 'DIFFERENT'}; its closest choice: top two "
          f"logits {check.closest_gap:.4f} apart, {check.closest_gap_margin:.1f} times the "
          f"engine path's change of that gap")
    print(f"  max |logit - model's logit| over {check.positions} positions: "
          f"{check.max_logit_error:.3e}, tolerance {report.tolerance:.3e} "
          f"({check.max_logit_error / report.tolerance:.2f} of it; "
          f"{report.relative_tolerance / U_BF16:.0f} bf16 roundoffs of the largest "
          f"logit, {check.logit_scale:.2f})")
    if fp8:
        effect = report.quantization
        print(f"  quantisation (information): against the unmodified model "
              f"{effect.tokens_agreeing} of {effect.tokens} generated tokens agree, max |logit "
              f"error| {effect.max_logit_error:.3e} "
              f"({effect.max_logit_error / effect.logit_scale / U_BF16:.1f} bf16 roundoffs of "
              f"the largest logit)")
    print(f"  time: prefill and decode through vesk_mla {report.engine_seconds:.2f} s, "
          f"the model's own forward {report.reference_seconds:.2f} s")
    print(f"  check: {'passed' if report.ok else 'FAILED'}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--device", choices=("auto", "cuda", "sim"), default="auto")
    parser.add_argument("--new-tokens", type=int, default=NEW_TOKENS)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--kv-format", choices=tuple(KV_FORMATS), default="bf16")
    parser.add_argument("--sparse-topk", type=int, default=None,
                        help="attend only to the top-k positions a stand-in indexer picks")
    parser.add_argument("--q-fp8", action="store_true",
                        help="the FP8 operator's quantised-query mode (an FP8 --kv-format)")
    args = parser.parse_args()
    sys.exit(0 if main(args.device, args.new_tokens, args.seed, kv_format=args.kv_format,
                       sparse_topk=args.sparse_topk, q_fp8=args.q_fp8).ok else 1)
