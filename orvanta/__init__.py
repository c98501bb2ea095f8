"""Orvanta: compensated (error-free) float32 arithmetic for PyTorch training.

The optimizers and tensor functions live in ``orvanta.torch``; the CUDA
libraries they call are installed into ``orvanta/lib``.
"""
