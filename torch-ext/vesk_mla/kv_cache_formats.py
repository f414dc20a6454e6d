"""The latent cache's row formats, as the extension defines them (``kv_cache_format.h``): one
entry per ``kv_format`` the operators take, read from the loaded extension module so that the
package, its tests and the kernels share one definition."""
from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class CacheRowFormat:
    """One row (one token of one key head) of a paged latent cache.

    Widths count the cache tensor's elements (16-bit values for ``"bf16"``, bytes for the FP8
    formats); offsets count bytes from the row's start. ``scale_offset`` is -1 and
    ``scale_group_values`` 0 for a format without per-row scales."""
    name: str
    row_width: int
    row_bytes: int
    latent_offset: int
    latent_value_bytes: int
    scale_offset: int
    scale_group_values: int
    rope_offset: int
    rope_value_bytes: int
    latent_dim: int
    rope_dim: int
    page_block_size: int  # rows of a key block of the kernels and their work plan

    @property
    def scale_groups(self) -> int:
        """Scales per row (float32 each)."""
        return self.latent_dim // self.scale_group_values if self.scale_group_values else 0


_FIELDS = [f.name for f in dataclasses.fields(CacheRowFormat)][1:]


def read_formats(ops) -> dict[str, CacheRowFormat]:
    """The formats an extension module's operator namespace ``ops`` reports."""
    formats = {}
    for name in ops.kv_cache_formats():
        values = ops.kv_cache_row_format(name)
        if len(values) != len(_FIELDS):
            raise RuntimeError(f"kv_cache_row_format({name!r}) gave {len(values)} values, "
                               f"expected {len(_FIELDS)}")
        formats[name] = CacheRowFormat(name, *values)
    return formats


def load_page_sizes(*namespaces) -> tuple[int, ...]:
    """The page sizes (rows per cache page) the operators take, from the first loaded module."""
    for ops in namespaces:
        if ops is not None:
            return tuple(ops.kv_cache_page_sizes())
    return ()


def load(*namespaces) -> dict[str, CacheRowFormat]:
    """The formats of the first loaded module (all built modules report the same ones)."""
    for ops in namespaces:
        if ops is not None:
            return read_formats(ops)
    return {}


__all__ = ["CacheRowFormat", "read_formats", "load", "load_page_sizes"]
