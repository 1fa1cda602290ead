#!/usr/bin/env python3
"""Standard MIDI files made and read by an independent implementation (mido), for the MIDI tests.

    make_midi_fixtures.py generate OUTDIR
        Writes type 0, 1 and 2 files into OUTDIR and OUTDIR/fixtures.json, which lists each file
        with the description our reader must produce for it.
    make_midi_fixtures.py read FILE.mid OUT.json
        Reads FILE.mid strictly (data bytes above 127, truncated events, events running over their
        chunk, delta times longer than four bytes, a missing or early end-of-track and trailing
        bytes all fail with exit status 1) and
        writes its description to OUT.json.

A description has the shape of the reader's result: header words, "tempo", "timeSignature",
"tracks" (each with "trackName", "notes" as [startTick, duration, note, velocity, channel] in the
order they close, "controls" as [tick, kind, channel, values...] with kind "cc", "program" or
"pitchBend", and "totalTicks"), "tempoMap" as [tick, bpm] and "timeSignatureMap" as
[tick, numerator, denominator]. The rules that turn events into it are written here again, on top
of mido's reading of the bytes, so the comparison checks our byte reading against a second one.
"""

import json
import os
import random
import struct
import sys

import mido
from mido import Message, MetaMessage, MidiFile, MidiTrack

MAX_TICK = 2**32 - 1

# White space and line breaks trimmed from track names (Python's str.strip() would also take the
# information separators U+001C-U+001F, which are not white space here).
WHITE_SPACE = set(chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680,
                                   *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


class StrictnessError(Exception):
    pass


def decode_name(raw):
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError:
        text = raw.decode('mac_roman')
    begin, end = 0, len(text)
    while begin < end and text[begin] in WHITE_SPACE:
        begin += 1
    while end > begin and text[end - 1] in WHITE_SPACE:
        end -= 1
    return text[begin:end]


def table(events):
    """Later events replace earlier ones at the same tick; sorted by tick."""
    by_tick = {}
    for event in events:
        by_tick[event[0]] = event
    return [by_tick[tick] for tick in sorted(by_tick)]


def describe(mid):
    tracks = []
    tempo_events, signature_events = [], []
    tempo, signature = 120.0, [4, 4]
    for track in mid.tracks:
        tick = 0
        name = None
        notes, controls = [], []
        open_notes = {}
        last_tempo = last_signature = None
        for msg in track:
            tick = min(tick + msg.time, MAX_TICK)
            kind = msg.type
            if kind == 'note_on' and msg.velocity > 0:
                open_notes.setdefault((msg.channel, msg.note), []).append((tick, msg.velocity))
            elif kind in ('note_on', 'note_off'):
                waiting = open_notes.get((msg.channel, msg.note))
                if waiting:
                    start, velocity = waiting.pop(0)
                    notes.append([start, tick - start, msg.note, velocity, msg.channel])
            elif kind == 'control_change':
                controls.append([tick, 'cc', msg.channel, msg.control, msg.value])
            elif kind == 'program_change':
                controls.append([tick, 'program', msg.channel, msg.program])
            elif kind == 'pitchwheel':
                controls.append([tick, 'pitchBend', msg.channel, msg.pitch + 8192])
            elif kind == 'set_tempo':
                if msg.tempo > 0:
                    last_tempo = 60000000.0 / msg.tempo
                    tempo_events.append([tick, last_tempo])
            elif kind == 'time_signature':
                denominator = msg.denominator if msg.denominator <= 2**30 else 0
                last_signature = [msg.numerator, denominator]
                signature_events.append([tick, msg.numerator, denominator])
            elif kind == 'track_name' and name is None:
                decoded = decode_name(msg.name.encode('latin-1'))
                if decoded:
                    name = decoded
        tracks.append({'trackName': name, 'notes': notes, 'controls': controls,
                       'totalTicks': tick})
        if last_tempo is not None:
            tempo = last_tempo
        if last_signature is not None:
            signature = last_signature
    return {
        'format': mid.type,
        'numTracks': len(mid.tracks),
        'ticksPerQuarter': mid.ticks_per_beat,
        'tempo': tempo,
        'timeSignature': signature,
        'tracks': tracks,
        'tempoMap': table(tempo_events),
        'timeSignatureMap': table(signature_events),
    }


def check_framing(path):
    """What mido lets pass but a strict reader must not: chunks that do not exactly cover the
    file, and tracks whose last event is not their only end-of-track."""
    with open(path, 'rb') as f:
        data = f.read()
    at = 0
    while at < len(data):
        if len(data) - at < 8:
            raise StrictnessError('trailing bytes after the last chunk')
        _, length = struct.unpack('>4sL', data[at:at + 8])
        at += 8 + length
    if at != len(data):
        raise StrictnessError('the last chunk runs past the end of the file')


def read_strictly(path):
    check_framing(path)
    mid = MidiFile(path, clip=False, charset='latin1')
    for index, track in enumerate(mid.tracks):
        if any(msg.time > 0x0FFFFFFF for msg in track):
            raise StrictnessError('track %d has a delta time longer than four bytes' % index)
        ends = [i for i, msg in enumerate(track) if msg.type == 'end_of_track']
        if ends != [len(track) - 1]:
            raise StrictnessError('track %d does not end with its only end-of-track' % index)
    return mid


# ---- The fixtures.

def build_track(events, end_tick=None):
    """Messages at absolute ticks (kept in the given order within a tick) into a track."""
    ordered = sorted(enumerate(events), key=lambda item: (item[1][0], item[0]))
    track = MidiTrack()
    now = 0
    for _, (tick, msg) in ordered:
        track.append(msg.copy(time=tick - now))
        now = tick
    end = now if end_tick is None else max(now, end_tick)
    track.append(MetaMessage('end_of_track', time=end - now))
    return track


def raw_name(data):
    """A track name meta message carrying exactly these bytes."""
    return MetaMessage('track_name', name=data.decode('latin-1'))


def note(events, tick, length, pitch, velocity, channel, off_as_zero_velocity=False):
    events.append((tick, Message('note_on', note=pitch, velocity=velocity, channel=channel)))
    off = (Message('note_on', note=pitch, velocity=0, channel=channel) if off_as_zero_velocity
           else Message('note_off', note=pitch, velocity=64, channel=channel))
    events.append((tick + length, off))


def type0_480(rng):
    ev = [
        (0, raw_name('Piano \u2014 Lead'.encode('utf-8'))),
        (0, MetaMessage('time_signature', numerator=4, denominator=4)),
        (0, MetaMessage('set_tempo', tempo=500000)),
        (0, MetaMessage('key_signature', key='Eb')),
        (0, Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01])),
        (0, Message('program_change', program=0, channel=0)),
        (0, Message('program_change', program=33, channel=1)),
        (0, Message('program_change', program=0, channel=9)),
        (0, Message('control_change', control=7, value=100, channel=0)),
        (0, Message('control_change', control=10, value=64, channel=0)),
        (1920, MetaMessage('set_tempo', tempo=400000)),
        (3840, MetaMessage('time_signature', numerator=6, denominator=8,
                           clocks_per_click=36, notated_32nd_notes_per_beat=8)),
        (5760, MetaMessage('set_tempo', tempo=600000)),
        (5760, MetaMessage('key_signature', key='A')),
    ]
    for i in range(32):
        note(ev, i * 120, rng.choice([60, 90, 120]), rng.randrange(60, 84), rng.randrange(40, 127), 0)
        note(ev, i * 240, 200, rng.randrange(28, 48), 90, 1, off_as_zero_velocity=True)
        note(ev, i * 120, 30, rng.choice([36, 38, 42]), 110, 9)
    # Same pitch, note-offs out of order: two notes, first in first out.
    ev += [
        (3840, Message('note_on', note=72, velocity=80, channel=2)),
        (3900, Message('note_on', note=72, velocity=90, channel=2)),
        (4000, Message('note_off', note=72, velocity=0, channel=2)),
        (4100, Message('note_off', note=72, velocity=0, channel=2)),
    ]
    for i in range(64):
        ev.append((4200 + i * 10, Message('pitchwheel', pitch=-8192 + i * 260, channel=1)))
        ev.append((4200 + i * 10, Message('aftertouch', value=i * 2, channel=0)))
        ev.append((4205 + i * 10, Message('polytouch', note=60, value=127 - i, channel=0)))
    ev.append((4900, Message('pitchwheel', pitch=8191, channel=1)))
    ev.append((4900, Message('pitchwheel', pitch=0, channel=1)))
    mid = MidiFile(type=0, ticks_per_beat=480, charset='latin1')
    mid.tracks.append(build_track(ev, end_tick=7680))
    return mid


def type1_96(rng):
    conductor = [
        (0, raw_name(b'Conductor')),
        (0, MetaMessage('time_signature', numerator=6, denominator=8,
                        clocks_per_click=36, notated_32nd_notes_per_beat=8)),
        (0, MetaMessage('set_tempo', tempo=500000)),
        (0, MetaMessage('key_signature', key='F#m')),
        (384, MetaMessage('set_tempo', tempo=461538)),
        (768, MetaMessage('key_signature', key='C')),
        (800, MetaMessage('set_tempo', tempo=0)),  # ignored: would be an infinite tempo
        (1152, MetaMessage('time_signature', numerator=3, denominator=4)),
        (1152, MetaMessage('marker', text='Bridge')),
    ]
    bass = [
        (0, raw_name(b'  Bass \n')),
        (0, Message('program_change', program=33, channel=1)),
        (0, Message('control_change', control=64, value=127, channel=1)),
        (384, MetaMessage('set_tempo', tempo=300000)),  # same tick as the conductor's: wins
        (1000, MetaMessage('set_tempo', tempo=545454)),
        (1100, Message('control_change', control=64, value=0, channel=1)),
    ]
    for i in range(48):
        note(bass, i * 24, 20, 36 + (i % 12), 70 + i, 1)
    lead = [
        (0, raw_name(b'   ')),
        (10, raw_name(b'Caf\x8e')),  # Mac OS Roman
        (20, raw_name(b'Ignored')),
        (50, Message('sysex', data=[0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00])),
    ]
    for i in range(40):
        tick = 60 + i * 18
        note(lead, tick, rng.randrange(1, 40), rng.randrange(60, 90), rng.randrange(1, 128), 4)
        lead.append((tick + 3, Message('pitchwheel', pitch=rng.randrange(-8192, 8192), channel=4)))
        lead.append((tick + 4, Message('aftertouch', value=rng.randrange(128), channel=4)))
        lead.append((tick + 5, Message('control_change', control=1, value=i * 3, channel=4)))
    lead.append((400, Message('sysex', data=list(range(100)))))
    empty = []
    mid = MidiFile(type=1, ticks_per_beat=96, charset='latin1')
    mid.tracks += [build_track(conductor, end_tick=1536), build_track(bass), build_track(lead),
                   build_track(empty)]
    return mid


def type1_960_running(rng):
    tempo = [(0, MetaMessage('set_tempo', tempo=750000)),
             (0, MetaMessage('time_signature', numerator=7, denominator=8))]
    # Thousands of events under one status byte each (mido writes running status).
    long_notes = [(0, raw_name('Long run'.encode('utf-8')))]
    for i in range(1500):
        note(long_notes, i * 240, 200 + (i % 7), 40 + (i % 50), 1 + (i % 127), 2,
             off_as_zero_velocity=True)
    controllers = [(0, raw_name(b'Controllers'))]
    for i in range(1000):
        controllers.append((i * 37, Message('control_change', control=11, value=i % 128, channel=3)))
    # Deltas that need every one of the four bytes of a variable-length quantity.
    far = 999 * 37 + 0x0FFFFFFF
    controllers.append((far, Message('control_change', control=11, value=5, channel=3)))
    controllers.append((far + 2**21, Message('program_change', program=127, channel=3)))
    mid = MidiFile(type=1, ticks_per_beat=960, charset='latin1')
    mid.tracks += [build_track(tempo), build_track(long_notes), build_track(controllers)]
    return mid


def type2_240(rng):
    mid = MidiFile(type=2, ticks_per_beat=240, charset='latin1')
    patterns = [
        ('钢琴', 400000, (5, 4), 0),
        ('\u3000Strings\u00a0', 500000, (7, 8), 5),
        ('Drums', 666667, (2, 2), 9),
    ]
    for name, micros, (num, den), channel in patterns:
        ev = [
            (0, raw_name(name.encode('utf-8'))),
            (0, MetaMessage('set_tempo', tempo=micros)),
            (0, MetaMessage('time_signature', numerator=num, denominator=den)),
            (0, MetaMessage('key_signature', key=rng.choice(['C', 'G', 'Bbm', 'C#']))),
            (0, Message('program_change', program=rng.randrange(128), channel=channel)),
        ]
        for i in range(60):
            note(ev, i * 60, rng.randrange(1, 240), rng.randrange(30, 100), rng.randrange(1, 128),
                 channel, off_as_zero_velocity=bool(i % 2))
        ev.append((1200, MetaMessage('set_tempo', tempo=micros // 2)))
        ev.append((2400, Message('pitchwheel', pitch=0, channel=channel)))
        mid.tracks.append(build_track(ev, end_tick=3840))
    return mid


FIXTURES = [
    ('type0_480.mid', type0_480),
    ('type1_96.mid', type1_96),
    ('type1_960_running.mid', type1_960_running),
    ('type2_240.mid', type2_240),
]


def generate(outdir):
    os.makedirs(outdir, exist_ok=True)
    entries = []
    for file_name, make in FIXTURES:
        path = os.path.join(outdir, file_name)
        make(random.Random(file_name)).save(path)
        entries.append({'file': file_name, 'expected': describe(read_strictly(path))})
    with open(os.path.join(outdir, 'fixtures.json'), 'w', encoding='utf-8') as f:
        json.dump({'mido': mido.__version__, 'files': entries}, f, ensure_ascii=False)


def main(argv):
    if len(argv) == 3 and argv[1] == 'generate':
        generate(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == 'read':
        try:
            description = describe(read_strictly(argv[2]))
        except (StrictnessError, IOError, EOFError, ValueError, IndexError, KeyError) as error:
            print('not a strictly valid MIDI file: %s: %s' % (type(error).__name__, error),
                  file=sys.stderr)
            return 1
        with open(argv[3], 'w', encoding='utf-8') as f:
            json.dump(description, f, ensure_ascii=False)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
