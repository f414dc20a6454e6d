"""A Hugging Face GLM-4 MoE Lite model generating text through vesk_mla, as an inference engine
runs it.

The model is transformers' plain-PyTorch `Glm4MoeLiteForCausalLM` with a small random-weight
configuration (nothing is downloaded). Its attention modules are replaced by
`AbsorbedMlaAttention`, which keeps only the compressed latent in a paged cache and makes one
`vesk_mla.mha_fwd_kvcache_mla` call per layer:

- the latent of every new token (after `kv_a_layernorm`, 512 wide) and its rope key (after rope,
  64 wide) are written as one 576-wide row into the layer's paged cache (pages of 64 rows, bf16)
  at slot page * 64 + row;
- the key up-projection is absorbed into the query: q_nope @ W_UK is a 512-wide query against the
  latent, followed by the 64-wide rope query;
- the kernel returns the softmax-weighted sum of the latents (512 wide); the value up-projection
  W_UV turns it into each head's value, and the model's `o_proj` finishes the layer.

Each prompt is prefilled through the kernel (causal, seqlen_q = prompt length); then all
sequences decode together, one token per sequence and step, in a batch that also holds a padded
slot (no keys, page-table row of -1) whose outputs are ignored. Finally the example checks itself
against the unmodified model (its own eager attention, float32) on the same tokens: identical
greedy tokens and logits within a bf16-sized tolerance.

Runs on a Hopper GPU when one is present, else on vesk_mla's simulated device with CPU tensors.

    .venv/bin/python examples/glm4_moe_lite_decode.py [--device sim] [--new-tokens 12]
"""

from __future__ import annotations

import argparse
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
from transformers.models.glm4_moe_lite.modeling_glm4_moe_lite import (  # noqa: E402
    apply_rotary_pos_emb, apply_rotary_pos_emb_interleave)

import vesk_mla  # noqa: E402

PAGE_SIZE = 64  # cache rows per page
LATENT_DIM = 512  # kv_lora_rank: the cached latent, which is also the kernel's value
ROPE_DIM = 64  # qk_rope_head_dim: the rope key shared by all heads
CACHE_ROW = LATENT_DIM + ROPE_DIM  # 576: one cache row, and the kernel's query and key width
LATENT_HEADS = 1  # the cache's key heads: one latent serves every query head
CACHE_DTYPE = torch.bfloat16
NO_SLOT = -1  # cache slot of a token that is not stored (padding)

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
# of the largest logit (0.8 to 1.1 U_BF16 over seeds 0 to 9). The tolerance of 4 U_BF16 leaves
# room for that and is still at least 16 times smaller than the logit error of a missing causal
# mask, a cache row at the wrong slot, an unrotated rope key or the softmax scale of the
# 576-wide head instead of the model's (tests/python/test_example_decode.py).
LOGIT_TOLERANCE = 4 * U_BF16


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
    """The latent cache of every layer, (num_pages, 64, 1, 576) each, and its page allocator.

    Row r of page p holds one token as [latent (512) | rope key (64)]; its flat slot is
    p * 64 + r. All layers share the page numbering, so one page table serves every layer.
    """

    def __init__(self, num_layers: int, num_pages: int, device: torch.device, seed: int = 0):
        self.layers = [torch.zeros(num_pages, PAGE_SIZE, LATENT_HEADS, CACHE_ROW,
                                   dtype=CACHE_DTYPE, device=device) for _ in range(num_layers)]
        # Pages leave the free list in a shuffled order, so a sequence's pages lie scattered over
        # the cache as they do in a long-running engine.
        order = torch.randperm(num_pages, generator=torch.Generator().manual_seed(seed))
        self.free_pages = order.tolist()

    def allocate(self) -> int:
        if not self.free_pages:
            raise RuntimeError("latent cache is full")
        return self.free_pages.pop()


def write_cache(kcache: torch.Tensor, slots: torch.Tensor, latent: torch.Tensor,
                k_rope: torch.Tensor) -> None:
    """Stores [latent | k_rope] of each token at its flat slot; tokens with a negative slot are
    skipped. slots (B, S) int64, latent (B, S, 512), k_rope (B, S, 64)."""
    rows = kcache.view(-1, kcache.shape[-1])  # (num_pages * 64, 576): row = page * 64 + row
    stored = slots >= 0
    rows[slots[stored]] = torch.cat((latent, k_rope), dim=-1)[stored].to(rows.dtype)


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

    def __init__(self, attn: nn.Module, kcache: torch.Tensor):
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

        write_cache(self.kcache, mla_step.slots, latent, k_rope.squeeze(2))

        q_latent = torch.einsum("bshn,hnc->bshc", q_nope, self.w_uk)  # (B, S, H, 512)
        q_kernel = torch.cat((q_latent, q_rope), dim=-1).to(self.kcache.dtype)  # (B, S, H, 576)
        out, _ = vesk_mla.mha_fwd_kvcache_mla(
            q_kernel, self.kcache, self.kcache[..., :LATENT_DIM], LATENT_DIM, mla_step.seqlens_k,
            mla_step.block_table, self.softmax_scale, mla_step.causal,
            mla_step.tile_scheduler_metadata, mla_step.num_splits)
        value = torch.einsum("bshc,hvc->bshv", out.to(hidden_states.dtype), self.w_uv)
        return self.o_proj(value.reshape(batch, seqlen, self.num_heads * self.v_dim)), None


def install_absorbed_attention(model: nn.Module, cache: PagedLatentCache) -> None:
    """Replaces every layer's attention by AbsorbedMlaAttention over that layer's cache."""
    for layer, kcache in zip(model.model.layers, cache.layers):
        layer.self_attn = AbsorbedMlaAttention(layer.self_attn, kcache)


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
class Report:
    device: str
    prompt_lengths: list[int]
    generated: list[list[int]]  # greedy tokens of the engine path, per sequence
    check: ModelCheck
    engine_seconds: float  # prefill and decode through vesk_mla
    reference_seconds: float  # the model's own forward over the same tokens

    @property
    def tolerance(self) -> float:
        return LOGIT_TOLERANCE * self.check.logit_scale

    @property
    def tokens_match(self) -> bool:
        return self.generated == self.check.reference_tokens

    @property
    def ok(self) -> bool:
        return self.tokens_match and self.check.max_logit_error <= self.tolerance


def check_against_model(reference_model, sequences: list[Sequence],
                        device: torch.device) -> ModelCheck:
    """Runs the unmodified model on each whole sequence (all but its last token, in one causal
    forward) and compares: its greedy tokens, the largest logit difference to the engine path,
    and how close the model's greedy choices come to a tie."""
    tokens, errors, scales, closest = [], [], [], (float("inf"), float("inf"))
    positions = 0
    with torch.no_grad():
        for seq in sequences:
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


def pick_device(choice: str) -> torch.device:
    hopper = torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0)
    if choice == "cuda" and not hopper:
        sys.exit("no GPU of compute capability 9.0 available")
    return torch.device("cuda" if choice == "cuda" or (choice == "auto" and hopper) else "cpu")


def synchronize(device: torch.device) -> None:
    if device.type == "cuda":
        torch.cuda.synchronize()


def main(device: str = "auto", new_tokens: int = NEW_TOKENS, seed: int = 0,
         verbose: bool = True) -> Report:
    """Prefills and decodes the sample prompts through vesk_mla, checks the result against the
    model's own forward and returns (and prints) the report."""
    dev = pick_device(device)
    reference_model = build_model(seed, dev)
    config = reference_model.config
    gen = torch.Generator().manual_seed(seed)
    sequences = [Sequence(torch.randint(config.vocab_size, (n,), generator=gen).tolist(), n)
                 for n in PROMPT_LENGTHS]
    pages_needed = sum(-(-(n + new_tokens) // PAGE_SIZE) for n in PROMPT_LENGTHS)
    cache = PagedLatentCache(config.num_hidden_layers, pages_needed + 4, dev, seed)

    engine_model = copy.deepcopy(reference_model)
    install_absorbed_attention(engine_model, cache)
    batch: list[Sequence | None] = list(sequences)
    batch.insert(PADDED_SLOT, None)

    start = time.perf_counter()
    with torch.no_grad():
        for seq in sequences:
            prefill(engine_model, seq, cache, dev)
        decode(engine_model, batch, new_tokens - 1, cache, dev)
    synchronize(dev)
    engine_seconds = time.perf_counter() - start

    start = time.perf_counter()
    check = check_against_model(reference_model, sequences, dev)
    synchronize(dev)
    report = Report(
        device=(f"GPU ({torch.cuda.get_device_name()})" if dev.type == "cuda"
                else f"simulated device ({vesk_mla.sim.sm_count()} SMs, CPU tensors)"),
        prompt_lengths=list(PROMPT_LENGTHS),
        generated=[seq.tokens[seq.prompt_length:] for seq in sequences], check=check,
        engine_seconds=engine_seconds, reference_seconds=time.perf_counter() - start)
    if verbose:
        print_report(report, config)
    return report


def print_report(report: Report, config) -> None:
    check = report.check
    print(f"GLM-4 MoE Lite ({config.num_hidden_layers} layers, {config.num_attention_heads} "
          f"heads, random weights) decoding through vesk_mla on the {report.device}")
    print(f"  paged latent cache: pages of {PAGE_SIZE} rows of {CACHE_ROW} bf16 "
          f"(latent {LATENT_DIM} | rope key {ROPE_DIM}); decode batch of "
          f"{len(report.prompt_lengths) + 1}, slot {PADDED_SLOT} padded")
    for n, ours, ref in zip(report.prompt_lengths, report.generated, check.reference_tokens):
        differs = "" if ours == ref else f"   the model: {ref}"
        print(f"  prompt of {n:3d} tokens -> {ours}{differs}")
    print(f"  greedy tokens vs. the model's own attention: "
          f"{'identical' if report.tokens_match else 'DIFFERENT'}; its closest choice: top two "
          f"logits {check.closest_gap:.4f} apart, {check.closest_gap_margin:.1f} times the "
          f"engine path's change of that gap")
    print(f"  max |logit - model's logit| over {check.positions} positions: "
          f"{check.max_logit_error:.3e}, tolerance {report.tolerance:.3e} "
          f"({check.max_logit_error / report.tolerance:.2f} of it; "
          f"{LOGIT_TOLERANCE / U_BF16:.0f} bf16 roundoffs of the largest logit, "
          f"{check.logit_scale:.2f})")
    print(f"  time: prefill and decode through vesk_mla {report.engine_seconds:.2f} s, "
          f"the model's own forward {report.reference_seconds:.2f} s")
    print(f"  check: {'passed' if report.ok else 'FAILED'}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--device", choices=("auto", "cuda", "sim"), default="auto")
    parser.add_argument("--new-tokens", type=int, default=NEW_TOKENS)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    sys.exit(0 if main(args.device, args.new_tokens, args.seed).ok else 1)
