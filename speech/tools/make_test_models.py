#!/usr/bin/python3
"""Writes the small synthetic model directories the speech engine's tests run on.

They have the real export's file names, input/output names, element types and ranks, so the
whole road (WAV -> log-mel features -> encoder -> greedy TDT decoding -> text) runs for real
under ONNX Runtime, deterministically.

  tone/            turns the four-tone test WAV into "Olá mundo capítulo 3"
  scripted/        encoder = identity (feature row t is encoder frame t), a joint whose logits
                   are read off the frame, for the decoding rules
  rank2/           scripted pair whose encoder output has rank 2
  empty_lengths/   scripted pair whose encoder gives an empty `encoded_lengths`
  int_logits/      scripted pair whose joint gives int64 logits
  int_states/      scripted pair whose joint gives its first state as int64
  convolutions/    an encoder alone, with int8 convolutions in the forms the dynamic quantiser
                   writes (pointwise 1-D and 2-D, a shared weight, uint8 weights, weights stored
                   as int32 values, kernels of 3, 5 and 9, grouped), for the graph rewrite of
                   the optimised copies
  tones.wav        the four-tone recording for the tone pair

Usage: make_test_models.py OUT_DIR   (needs Debian's python3-onnx; run with /usr/bin/python3)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as TP
from onnx import helper as h
from onnx import numpy_helper as nh

OPSET = 17


def model(graph):
    m = h.make_model(graph, producer_name='synthetic-tdt', opset_imports=[h.make_opsetid('', OPSET)])
    m.ir_version = 8
    onnx.checker.check_model(m, full_check=True)
    return m


def C(name, arr):
    return nh.from_array(np.asarray(arr), name)


# D = 8; channels 0-3 follow the tones at 1000/2000/3500/6000 Hz, 4-7 are decoys.
TONE_BANDS = [42, 71, 94, 116, 10, 30, 60, 100]


def tone_encoder():
    D = len(TONE_BANDS)
    nodes = [h.make_node('Gather', ['audio_signal', 'bands'], ['sel'], axis=1),
             h.make_node('AveragePool', ['sel'], ['outputs'], kernel_shape=[8], strides=[8],
                         pads=[0, 7], count_include_pad=0),
             h.make_node('Add', ['length', 'seven'], ['l7']),
             h.make_node('Div', ['l7', 'eight'], ['encoded_lengths'])]
    g = h.make_graph(nodes, 'tone_encoder',
                     [h.make_tensor_value_info('audio_signal', TP.FLOAT, [1, 128, 'T']),
                      h.make_tensor_value_info('length', TP.INT64, [1])],
                     [h.make_tensor_value_info('outputs', TP.FLOAT, [1, D, 'Tp']),
                      h.make_tensor_value_info('encoded_lengths', TP.INT64, [1])],
                     [C('bands', np.array(TONE_BANDS, np.int64)), C('seven', np.array([7], np.int64)),
                      C('eight', np.array([8], np.int64))])
    return model(g)


def joint_common_states(nodes):
    nodes += [h.make_node('Cast', ['target_length'], ['tlf'], to=TP.FLOAT),
              h.make_node('Sub', ['input_states_1', 'tlf'], ['output_states_1']),
              h.make_node('Add', ['input_states_2', 'tlf'], ['output_states_2'])]


def joint_io(D):
    return [h.make_tensor_value_info('encoder_outputs', TP.FLOAT, [1, D, 1]),
            h.make_tensor_value_info('targets', TP.INT32, [1, 1]),
            h.make_tensor_value_info('target_length', TP.INT32, [1]),
            h.make_tensor_value_info('input_states_1', TP.FLOAT, [2, 1, 640]),
            h.make_tensor_value_info('input_states_2', TP.FLOAT, [2, 1, 640])]


def joint_outs(O):
    return [h.make_tensor_value_info('outputs', TP.FLOAT, [1, 1, 1, O]),
            h.make_tensor_value_info('output_states_1', TP.FLOAT, [2, 1, 640]),
            h.make_tensor_value_info('output_states_2', TP.FLOAT, [2, 1, 640])]


def tone_joint(V=6, ND=5):
    D = len(TONE_BANDS)
    O = V + ND
    Wt = np.zeros((D, O), np.float32)
    Bt = np.zeros(O, np.float32)
    for i in range(4):
        Wt[i, 1 + i] = 1.0
        Wt[i, V + 4] = 2.0
    Bt[0] = -10.0
    Bt[V - 1] = 1.0
    Bt[V] = 0.8
    Bt[V + 1:V + 4] = -10.0
    Pn = np.zeros((V, O), np.float32)
    for k in range(V - 1):
        Pn[k, k] = -100.0
    nodes = [h.make_node('Reshape', ['encoder_outputs', 'shp_1D'], ['e']),
             h.make_node('MatMul', ['e', 'Wt'], ['m']), h.make_node('Add', ['m', 'Bt'], ['base']),
             h.make_node('Gather', ['Pn', 'targets'], ['pen3']),
             h.make_node('Reshape', ['pen3', 'shp_1O'], ['pen']),
             h.make_node('Add', ['base', 'pen'], ['lg']),
             h.make_node('Reshape', ['lg', 'shp_out'], ['outputs'])]
    inits = [C('shp_1D', np.array([1, D], np.int64)), C('Wt', Wt), C('Bt', Bt), C('Pn', Pn),
             C('shp_1O', np.array([1, O], np.int64)), C('shp_out', np.array([1, 1, 1, O], np.int64))]
    joint_common_states(nodes)
    return model(h.make_graph(nodes, 'tone_joint', joint_io(D), joint_outs(O), inits))


def scripted_encoder(variant='plain'):
    """Identity encoder. variant 'rank2' drops the batch axis of `outputs`; 'empty_lengths'
    gives an `encoded_lengths` with no elements."""
    nodes = []
    inits = [C('one', np.array([1], np.int64))]
    if variant == 'rank2':
        nodes.append(h.make_node('Squeeze', ['audio_signal', 'axis0'], ['outputs']))
        inits.append(C('axis0', np.array([0], np.int64)))
        out_shape = [128, 'T']
    else:
        nodes.append(h.make_node('Identity', ['audio_signal'], ['outputs']))
        out_shape = [1, 128, 'T']
    nodes += [h.make_node('Sub', ['length', 'length'], ['z']),
              h.make_node('Add', ['z', 'one'], ['lens'])]
    if variant == 'empty_lengths':
        nodes.append(h.make_node('Slice', ['lens', 's0', 's0'], ['encoded_lengths']))
        inits.append(C('s0', np.array([0], np.int64)))
        len_shape = [0]
    else:
        nodes.append(h.make_node('Identity', ['lens'], ['encoded_lengths']))
        len_shape = [1]
    g = h.make_graph(nodes, 'scripted_encoder',
                     [h.make_tensor_value_info('audio_signal', TP.FLOAT, [1, 128, 'T']),
                      h.make_tensor_value_info('length', TP.INT64, [1])],
                     [h.make_tensor_value_info('outputs', TP.FLOAT, out_shape),
                      h.make_tensor_value_info('encoded_lengths', TP.INT64, len_shape)],
                     inits)
    return model(g)


def scripted_joint(V=16, ND=5, variant='plain'):
    """logits = f[0:21] + f[21] * Pn[targets] + f[22] * onehot(min(count, 14)), where columns
    0-15 are token logits, 16-20 duration logits, count = -input_states_1[0,0,0].
    variant 'int_logits' gives `outputs` as int64; 'int_states' gives `output_states_1` as
    int64 (so the first state can never be read back)."""
    O = V + ND
    Pn = np.zeros((V, O), np.float32)
    Eye = np.zeros((V - 1, O), np.float32)
    for k in range(V - 1):
        Pn[k, k] = -100.0
        Eye[k, k] = 1.0
    nodes = [h.make_node('Reshape', ['encoder_outputs', 'shp_128'], ['f']),
             h.make_node('Slice', ['f', 's0', 'sO'], ['L']),
             h.make_node('Slice', ['f', 'sO', 'sO1'], ['mP']),
             h.make_node('Slice', ['f', 'sO1', 'sO2'], ['mC']),
             h.make_node('Gather', ['Pn', 'targets'], ['pen3']),
             h.make_node('Reshape', ['pen3', 'shp_O'], ['pen']),
             h.make_node('Mul', ['pen', 'mP'], ['penm']),
             h.make_node('Reshape', ['input_states_1', 'shp_m1'], ['s1f']),
             h.make_node('Slice', ['s1f', 's0', 'i1'], ['s1']),
             h.make_node('Neg', ['s1'], ['cntf']),
             h.make_node('Cast', ['cntf'], ['cnt'], to=TP.INT64),
             h.make_node('Min', ['cnt', 'cmax'], ['cc']),
             h.make_node('Gather', ['Eye', 'cc'], ['oh2']),
             h.make_node('Reshape', ['oh2', 'shp_O'], ['oh']),
             h.make_node('Mul', ['oh', 'mC'], ['ohm']),
             h.make_node('Add', ['L', 'penm'], ['a1']), h.make_node('Add', ['a1', 'ohm'], ['a2']),
             h.make_node('Reshape', ['a2', 'shp_out'], ['logits' if variant == 'int_logits' else 'outputs'])]
    if variant == 'int_logits':
        nodes.append(h.make_node('Cast', ['logits'], ['outputs'], to=TP.INT64))
    inits = [C('shp_128', np.array([128], np.int64)), C('s0', np.array([0], np.int64)),
             C('i1', np.array([1], np.int64)), C('sO', np.array([O], np.int64)),
             C('sO1', np.array([O + 1], np.int64)), C('sO2', np.array([O + 2], np.int64)),
             C('Pn', Pn), C('Eye', Eye), C('shp_O', np.array([O], np.int64)),
             C('shp_m1', np.array([-1], np.int64)), C('cmax', np.array([V - 2], np.int64)),
             C('shp_out', np.array([1, 1, 1, O], np.int64))]
    joint_common_states(nodes)
    outs = joint_outs(O)
    if variant == 'int_logits':
        outs[0] = h.make_tensor_value_info('outputs', TP.INT64, [1, 1, 1, O])
    if variant == 'int_states':
        for n in nodes:
            if n.output[0] == 'output_states_1':
                n.output[0] = 'fs1'
        nodes.append(h.make_node('Cast', ['fs1'], ['output_states_1'], to=TP.INT64))
        outs[1] = h.make_tensor_value_info('output_states_1', TP.INT64, [2, 1, 640])
    return model(h.make_graph(nodes, 'scripted_joint', joint_io(128), outs, inits))


def convolutions_encoder(M=16, D=128):
    """outputs [1, M, T] from seven integer convolutions of the quantised features: four
    pointwise ones (a matrix product each), two whose sums stay below 2^24 (computed exactly in
    float: a kernel of 3, and a grouped kernel of 9 followed by its cast to float) and one whose
    sums can exceed it (a kernel of 5 over all 128 channels)."""
    rng = np.random.default_rng(5)
    w1 = rng.integers(-128, 128, size=(M, D, 1), dtype=np.int8)
    wu = rng.integers(0, 256, size=(M, D, 1), dtype=np.uint8)
    w3 = rng.integers(-128, 128, size=(M, D, 3), dtype=np.int8)
    w5 = rng.integers(-128, 128, size=(M, D, 5), dtype=np.int8)
    w5[0, 0, 0] = -128
    wg = rng.integers(-128, 128, size=(M, D // M, 9), dtype=np.int8)
    w2d = rng.integers(-128, 128, size=(M, D, 1, 1), dtype=np.int8)
    nodes = [h.make_node('DynamicQuantizeLinear', ['audio_signal'], ['xq', 'xs', 'xz']),
             # pointwise, default attributes
             h.make_node('ConvInteger', ['xq', 'w1', 'xz', 'zp_i8'], ['c1']),
             # the same weight again, attributes spelt out
             h.make_node('ConvInteger', ['xq', 'w1', 'xz', 'zp_i8'], ['c2'], kernel_shape=[1], strides=[1],
                         pads=[0, 0], dilations=[1], group=1),
             # uint8 weights with their zero point
             h.make_node('ConvInteger', ['xq', 'wu', 'xz', 'zp_u8'], ['c3']),
             # kernel 3: 128 x 3 x 255 x 128 < 2^24
             h.make_node('ConvInteger', ['xq', 'w3', 'xz', 'zp_i8'], ['c4'], pads=[1, 1]),
             # 2-D, weights stored as int32 values, no weight zero point
             h.make_node('Unsqueeze', ['xq', 'axis2'], ['xq4']),
             h.make_node('ConvInteger', ['xq4', 'w2d', 'xz'], ['c5_4']),
             h.make_node('Squeeze', ['c5_4', 'axis2'], ['c5']),
             # kernel 5 over 128 channels: 128 x 5 x 255 x 128 > 2^24
             h.make_node('ConvInteger', ['xq', 'w5', 'xz'], ['c6'], pads=[2, 2]),
             h.make_node('Add', ['c1', 'c2'], ['a12']), h.make_node('Add', ['a12', 'c3'], ['a123']),
             h.make_node('Add', ['a123', 'c4'], ['a1234']), h.make_node('Add', ['a1234', 'c5'], ['a5']),
             h.make_node('Add', ['a5', 'c6'], ['acc']),
             h.make_node('Cast', ['acc'], ['accf'], to=TP.FLOAT),
             # grouped, kernel 9, read through a cast to float
             h.make_node('ConvInteger', ['xq', 'wg', 'xz', 'zp_i8'], ['c7'], group=M, pads=[4, 4]),
             h.make_node('Cast', ['c7'], ['c7f'], to=TP.FLOAT),
             h.make_node('Add', ['accf', 'c7f'], ['all']),
             h.make_node('Mul', ['all', 'xs'], ['outputs']),
             h.make_node('Identity', ['length'], ['encoded_lengths'])]
    inits = [C('w1', w1), C('wu', wu), C('w3', w3), C('w5', w5), C('wg', wg), C('zp_i8', np.array(3, np.int8)),
             C('zp_u8', np.array(128, np.uint8)), C('axis2', np.array([2], np.int64)),
             h.make_tensor('w2d', TP.INT8, list(w2d.shape), w2d.flatten().tolist())]
    g = h.make_graph(nodes, 'convolutions_encoder',
                     [h.make_tensor_value_info('audio_signal', TP.FLOAT, [1, D, 'T']),
                      h.make_tensor_value_info('length', TP.INT64, [1])],
                     [h.make_tensor_value_info('outputs', TP.FLOAT, [1, M, 'T']),
                      h.make_tensor_value_info('encoded_lengths', TP.INT64, [1])], inits)
    return model(g)


def write_vocab(path, entries):
    with open(path, 'w', encoding='utf-8', newline='\n') as f:
        for text, i in entries:
            f.write(f'{text} {i}\n')


def pad_dir(d):
    """Makes every file larger than 1024 bytes (what counts as a complete model download)
    without changing behaviour: a doc string, and vocabulary lines without a space, which the
    vocabulary reader skips."""
    for fn in ('encoder-model.int8.onnx', 'decoder_joint-model.int8.onnx'):
        p = os.path.join(d, fn)
        m = onnx.load(p)
        m.doc_string = 'synthetic test model; padding ' + 'x' * 1100
        onnx.save(m, p)
    with open(os.path.join(d, 'vocab.txt'), 'a', encoding='utf-8') as f:
        for _ in range(20):
            f.write('#padding-line-without-a-space-is-skipped-by-the-vocabulary-reader\n')


def write_tone_wav(path, freqs=(1000, 2000, 3500, 6000), lead=2560, tone=7680, gap=3840, tail=2560,
                   amp=0.5, ramp=80):
    """The four-tone recording the tone pair turns into text: 16 kHz mono 16-bit, 47,360 samples."""
    import wave
    parts = [np.zeros(lead)]
    for i, f in enumerate(freqs):
        t = np.arange(tone) / 16000
        s = amp * np.sin(2 * np.pi * f * t)
        r = 0.5 - 0.5 * np.cos(np.pi * np.arange(ramp) / ramp)
        s[:ramp] *= r
        s[-ramp:] *= r[::-1]
        parts += [s, np.zeros(gap if i < len(freqs) - 1 else tail)]
    pcm = np.clip(np.round(np.concatenate(parts) * 32767), -32768, 32767).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'models'
    tone_vocab = [('<unk>', 0), ('\u2581Olá', 1), ('\u2581mundo', 2), ('\u2581capítulo', 3), ('3', 4),
                  ('<blk>', 5)]
    scripted_vocab = [('<unk>', 0)] + [(f'\u2581t{i}', i) for i in range(1, 15)] + [('<blk>', 15)]
    for sub, enc, joint, vocab in [
            ('tone', tone_encoder(), tone_joint(), tone_vocab),
            ('scripted', scripted_encoder(), scripted_joint(), scripted_vocab),
            ('rank2', scripted_encoder('rank2'), scripted_joint(), scripted_vocab),
            ('empty_lengths', scripted_encoder('empty_lengths'), scripted_joint(), scripted_vocab),
            ('int_logits', scripted_encoder(), scripted_joint(variant='int_logits'), scripted_vocab),
            ('int_states', scripted_encoder(), scripted_joint(variant='int_states'), scripted_vocab)]:
        d = os.path.join(out, sub)
        os.makedirs(d, exist_ok=True)
        onnx.save(enc, os.path.join(d, 'encoder-model.int8.onnx'))
        onnx.save(joint, os.path.join(d, 'decoder_joint-model.int8.onnx'))
        write_vocab(os.path.join(d, 'vocab.txt'), vocab)
        pad_dir(d)
    d = os.path.join(out, 'convolutions')
    os.makedirs(d, exist_ok=True)
    onnx.save(convolutions_encoder(), os.path.join(d, 'encoder-model.int8.onnx'))
    write_tone_wav(os.path.join(out, 'tones.wav'))
    with open(os.path.join(out, 'stamp'), 'w') as f:
        f.write('ok\n')


if __name__ == '__main__':
    main()
