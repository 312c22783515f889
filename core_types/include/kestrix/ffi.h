/*
 * The module boundary of Kestrix: every record that crosses between the engine and
 * separately built action modules or runtime plugins, with its exact byte layout.
 *
 * Plain C (C11) so that modules in any language can use it; from C++ the records live in
 * namespace kestrix::ffi. All layouts are little-endian x86-64: pointers and sizes are 8
 * bytes, each field sits at the next multiple of its alignment.
 *
 * Calling rules for every entry point and table operation:
 *   - a record result is written to an address passed as the first argument;
 *   - a record passed "by value" travels as the address of a copy, and the callee takes
 *     over that copy's contents (it releases them exactly once or hands them on);
 *   - owning containers (FfiVec, FfiString, FfiArc, FfiBox) carry the table of the side
 *     that allocated them and are released only through that table.
 */
#ifndef KESTRIX_FFI_H
#define KESTRIX_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KESTRIX_FFI_STATIC_ASSERT static_assert
#define KESTRIX_FFI_ALIGNOF alignof
namespace kestrix::ffi {
extern "C" {
#else
#define KESTRIX_FFI_STATIC_ASSERT _Static_assert
#define KESTRIX_FFI_ALIGNOF _Alignof
#endif

/* ---------------------------------------------------------------------------------- */
/* Element types, colour spaces, channel layouts, payload variants and kinds (codes).  */
/* Record fields hold these as unsigned 8-bit (tags: 32-bit) values.                   */
/* ---------------------------------------------------------------------------------- */

enum {
  FFI_DTYPE_U8 = 0,
  FFI_DTYPE_I8 = 1,
  FFI_DTYPE_I16 = 2,
  FFI_DTYPE_I32 = 3,
  FFI_DTYPE_I64 = 4,
  FFI_DTYPE_U32 = 5,
  FFI_DTYPE_U64 = 6,
  FFI_DTYPE_F32 = 7,
  FFI_DTYPE_F64 = 8,
  FFI_DTYPE_COUNT = 9
};

enum {
  FFI_COLOR_RGB = 0,
  FFI_COLOR_RGBA = 1,
  FFI_COLOR_BGR = 2,
  FFI_COLOR_BGRA = 3,
  FFI_COLOR_GRAYSCALE = 4,
  FFI_COLOR_GRAYSCALE_ALPHA = 5,
  FFI_COLOR_YCBCR = 6,
  FFI_COLOR_HSV = 7,
  FFI_COLOR_LAB = 8,
  FFI_COLOR_CMYK = 9,
  FFI_COLOR_COUNT = 10
};

enum {
  FFI_CHANNELS_MONO = 0,
  FFI_CHANNELS_STEREO = 1,
  FFI_CHANNELS_STEREO2_1 = 2,
  FFI_CHANNELS_QUAD = 3,
  FFI_CHANNELS_SURROUND5_1 = 4,
  FFI_CHANNELS_SURROUND7_1 = 5,
  FFI_CHANNELS_AMBISONIC_ORDER1 = 6,
  FFI_CHANNELS_AMBISONIC_ORDER2 = 7,
  FFI_CHANNELS_AMBISONIC_ORDER3 = 8,
  FFI_CHANNELS_CUSTOM = 9,
  FFI_CHANNELS_COUNT = 10
};

enum { FFI_AUDIO_PLANAR = 0, FFI_AUDIO_INTERLEAVED = 1 };

enum {
  FFI_PAYLOAD_DATA = 0,
  FFI_PAYLOAD_TENSOR = 1,
  FFI_PAYLOAD_IMAGE = 2,
  FFI_PAYLOAD_AUDIO = 3,
  FFI_PAYLOAD_COMPOSITE = 4,
  FFI_PAYLOAD_WITH_ARGS = 5,
  FFI_PAYLOAD_ERROR = 6,
  FFI_PAYLOAD_ARG = 7,
  FFI_PAYLOAD_SCALAR = 8,
  FFI_PAYLOAD_COUNT = 9
};

/* Payload kind bits, as get_input_type / get_output_type return them. */
enum {
  FFI_KIND_BYTES = 1,
  FFI_KIND_TENSOR = 2,
  FFI_KIND_COMPOSITE = 4,
  FFI_KIND_IMAGE = 8,
  FFI_KIND_AUDIO = 16,
  FFI_KIND_SCALAR = 32,
  FFI_KIND_ANY = 63
};

/* Tag bytes of FfiOption and FfiResult. */
enum { FFI_SOME = 0, FFI_NONE = 1 };
enum { FFI_OK = 0, FFI_ERR = 1 };

/* Presence masks of the three table kinds. */
#define FFI_VEC_TABLE_MASK 0x0Full
#define FFI_ARC_TABLE_MASK 0x7Full
#define FFI_BOX_TABLE_MASK 0x07ull

/* ---------------------------------------------------------------------------------- */
/* Type identity: which module built a table, and which kind of table it is.           */
/* ---------------------------------------------------------------------------------- */

typedef struct FfiTypeIdentity {
  const void* module; /* address of a static object unique to the module */
  uint8_t key[16];    /* one key per table kind (vector, shared pointer, box) */
} FfiTypeIdentity;

/* ---------------------------------------------------------------------------------- */
/* FfiVec / FfiString                                                                  */
/* ---------------------------------------------------------------------------------- */

typedef struct FfiVecTable FfiVecTable;

/* A vector of some element kind E. The empty form has data equal to E's alignment taken
 * as an address (1 for bytes, 8 otherwise), length 0 and capacity 0. */
typedef struct FfiVec {
  void* data;
  uint64_t length;
  uint64_t capacity; /* 0: no storage allocated */
  const FfiVecTable* table;
} FfiVec;

/* UTF-8 text without terminator: an FfiVec of bytes. */
typedef FfiVec FfiString;

struct FfiVecTable {
  uint64_t presence_mask; /* FFI_VEC_TABLE_MASK */
  const void* layout;
  void (*type_identity)(FfiTypeIdentity* result);
  void (*destroy)(FfiVec* vec);
  void (*grow_capacity_to)(FfiVec* vec, uint64_t target_capacity, uint8_t exactness);
  void (*shrink_to_fit)(FfiVec* vec);
};

/* ---------------------------------------------------------------------------------- */
/* FfiArc: a shared value with atomic strong and weak counts.                          */
/* ---------------------------------------------------------------------------------- */

typedef struct FfiArcTable FfiArcTable;

typedef struct FfiArc {
  void* value; /* the shared value itself */
  const FfiArcTable* table;
} FfiArc;

struct FfiArcTable {
  uint64_t presence_mask; /* FFI_ARC_TABLE_MASK */
  const void* layout;
  void (*type_identity)(FfiTypeIdentity* result);
  void (*destroy)(void* value, uint8_t keep_value);
  void (*clone)(FfiArc* result, const FfiArc* holder);
  void* (*exclusive_access)(const FfiArc* holder);
  /* result: an FfiResult of (the value, the holder) for the table's value kind;
   * for the tensor buffer that is FfiResultArcBytes. holder: taken over. */
  void (*take_value)(void* result, FfiArc* holder);
  uint64_t (*strong_count)(const FfiArc* holder);
  uint64_t (*weak_count)(const FfiArc* holder);
};

/* ---------------------------------------------------------------------------------- */
/* FfiBox: a single owned value.                                                       */
/* ---------------------------------------------------------------------------------- */

typedef struct FfiBoxTable FfiBoxTable;

typedef struct FfiBox {
  void* value;
  const FfiBoxTable* table;
} FfiBox;

struct FfiBoxTable {
  uint64_t presence_mask; /* FFI_BOX_TABLE_MASK */
  const void* layout;
  void (*type_identity)(FfiTypeIdentity* result);
  void (*destroy)(void* value, uint8_t keep_value, uint8_t release_allocation);
};

/* ---------------------------------------------------------------------------------- */
/* FfiOption, FfiPair and FfiResult forms in use.                                      */
/* ---------------------------------------------------------------------------------- */

typedef struct FfiOptionU64 {
  uint8_t tag; /* FFI_SOME or FFI_NONE */
  uint64_t value;
} FfiOptionU64;

typedef struct FfiOptionVec {
  uint8_t tag; /* when FFI_NONE the vector bytes are never read or released */
  FfiVec value;
} FfiOptionVec;

typedef struct FfiStringPair {
  FfiString first;  /* name */
  FfiString second; /* value */
} FfiStringPair;

/* Result of the plugin symbol callback: an address, or a message. */
typedef struct FfiResultAddress {
  uint8_t tag; /* FFI_OK or FFI_ERR */
  union {
    uint64_t address;
    FfiString error;
  } u;
} FfiResultAddress;

/* Result of take_value on the shared buffer of a tensor (an FfiArc of an FfiVec of bytes):
 * the vector when this holder was the only one, else the holder handed back. */
typedef struct FfiResultArcBytes {
  uint8_t tag; /* FFI_OK: value; FFI_ERR: holder */
  union {
    FfiVec value;
    FfiArc holder;
  } u;
} FfiResultArcBytes;

/* ---------------------------------------------------------------------------------- */
/* Tensor, Image, Audio, Payload                                                       */
/* ---------------------------------------------------------------------------------- */

/* A strided view over a shared byte buffer. The element with indices (i0..ik) starts at
 * offset + sum(i_j * strides[j]) inside the buffer; multi-byte elements are little-endian. */
typedef struct Tensor {
  FfiArc buffer;   /* FfiArc of an FfiVec of bytes */
  uint64_t offset; /* byte offset of element (0, ..., 0) */
  FfiVec shape;    /* FfiVec of uint64_t, one entry per axis */
  FfiVec strides;  /* FfiVec of uint64_t, bytes between neighbours along each axis */
  uint8_t dtype;   /* FFI_DTYPE_* */
} Tensor;

typedef struct Image {
  Tensor tensor;
  uint8_t color_space; /* FFI_COLOR_* */
  uint8_t chw;         /* 1: [channels, height, width]; 0: [height, width, channels] */
} Image;

typedef struct Audio {
  Tensor tensor;
  uint32_t sample_rate;   /* never 0 */
  uint8_t channel_layout; /* FFI_CHANNELS_* */
  uint8_t interleaved; /* FFI_AUDIO_PLANAR: [channels, samples]; FFI_AUDIO_INTERLEAVED: [samples, channels] */
} Audio;

typedef struct PayloadWithArgs {
  FfiBox inner;  /* FfiBox of Payload */
  FfiVec args;   /* FfiVec of FfiString */
  FfiVec kwargs; /* FfiVec of FfiStringPair (name, value) */
} PayloadWithArgs;

typedef struct Payload {
  uint32_t tag; /* FFI_PAYLOAD_* */
  union {
    FfiVec data;      /* Data: bytes */
    Tensor tensor;    /* Tensor */
    Image image;      /* Image */
    Audio audio;      /* Audio */
    FfiVec composite; /* Composite: FfiVec of Payload */
    PayloadWithArgs with_args;
    FfiString error; /* Error: message */
    FfiString arg;   /* Arg: plain argument text */
    Tensor scalar;   /* Scalar: rank-0 tensor */
  } u;
} Payload;

/* ---------------------------------------------------------------------------------- */
/* Records of one action call (ValueTypeDesc, PayloadMeta, PayloadDescriptor,          */
/* ActionArgs, ShapecheckResult, PreparedState, PluginHandle) and the entry points of   */
/* action modules are added below this line by the action call protocol.               */
/* ---------------------------------------------------------------------------------- */

/* Value description tags. */
enum { FFI_DESC_UNCONSTRAINED = 0, FFI_DESC_SINGLE = 1, FFI_DESC_COMPOSITE = 2 };

/* Description of a value exchanged with action modules: unconstrained, a single value
 * (payload kinds and an optional shape), or a composite (one description per component). */
typedef struct ValueTypeDescSingle {
  uint8_t kinds;      /* FFI_KIND_* bits */
  FfiOptionVec shape; /* FfiVec of FfiOptionU64: per axis a size (FFI_SOME) or open (FFI_NONE) */
} ValueTypeDescSingle;

typedef struct ValueTypeDesc {
  uint32_t tag; /* FFI_DESC_* */
  union {
    ValueTypeDescSingle single;
    FfiVec composite; /* FfiVec of ValueTypeDesc */
  } u;
} ValueTypeDesc;

/* Run-time facts about a payload that a description does not carry. */
enum {
  FFI_META_NONE = 0,
  FFI_META_TENSOR = 1,
  FFI_META_IMAGE = 2,
  FFI_META_AUDIO = 3,
  FFI_META_COMPOSITE = 4
};

typedef struct PayloadMetaImage {
  uint8_t dtype;
  uint8_t color_space;
  uint8_t chw;
} PayloadMetaImage;

/* The sample layout comes before the channel layout here, unlike inside Audio. */
typedef struct PayloadMetaAudio {
  uint8_t dtype;
  uint32_t sample_rate;
  uint8_t interleaved;
  uint8_t channel_layout;
} PayloadMetaAudio;

typedef struct PayloadMeta {
  uint32_t tag; /* FFI_META_* */
  union {
    uint8_t dtype; /* tensor or scalar */
    PayloadMetaImage image;
    PayloadMetaAudio audio;
    FfiVec composite; /* FfiVec of PayloadMeta, one per element */
  } u;
} PayloadMeta;

/* What shapecheck is told about its input. */
typedef struct PayloadDescriptor {
  ValueTypeDesc desc;
  PayloadMeta meta;
} PayloadDescriptor;

/* The arguments of one call, copied for that call. */
typedef struct ActionArgs {
  FfiVec args;   /* FfiVec of FfiString, in call order */
  FfiVec kwargs; /* FfiVec of FfiStringPair (name, value), in call order */
} ActionArgs;

/* Resolves a symbol of a runtime plugin. Both names are handed over. */
typedef void (*kx_plugin_symbol_fn)(FfiResultAddress* result, void* context, FfiString* plugin_name,
                                    FfiString* symbol_name);

/* The value a plugin handle shares; release is called once, when the last holder goes. */
typedef struct PluginShared {
  void* context;
  void (*release)(void* context);
} PluginShared;

/* What an action needs to reach runtime plugins. */
typedef struct PluginHandle {
  FfiArc shared; /* FfiArc of PluginShared */
  kx_plugin_symbol_fn symbol_callback;
} PluginHandle;

typedef struct FfiOptionPluginHandle {
  uint8_t tag; /* FFI_SOME or FFI_NONE */
  PluginHandle value;
} FfiOptionPluginHandle;

/* Returned by shapecheck with Ready and handed back to process. */
typedef struct PreparedState {
  FfiOptionPluginHandle plugin_slot; /* written by the engine before process */
  uint8_t action_state[184];         /* the action's own; copied unchanged */
} PreparedState;

enum { FFI_SHAPECHECK_INVALID = 0, FFI_SHAPECHECK_DEFERRED = 1, FFI_SHAPECHECK_READY = 2 };

typedef struct ShapecheckDeferred {
  ValueTypeDesc output;
  FfiVec reasons; /* FfiVec of FfiString */
} ShapecheckDeferred;

typedef struct ShapecheckReady {
  ValueTypeDesc contract;
  PreparedState state;
} ShapecheckReady;

typedef struct ShapecheckResult {
  uint32_t tag; /* FFI_SHAPECHECK_* */
  union {
    FfiString invalid; /* message */
    ShapecheckDeferred deferred;
    ShapecheckReady ready;
  } u;
} ShapecheckResult;

/* Entry points of an action module. Record results go to the address passed first;
 * records passed by address are handed over. */
typedef void (*kx_shapecheck_fn)(ShapecheckResult* result, PayloadDescriptor* descriptor, ActionArgs* args);
typedef void (*kx_process_fn)(Payload* result, Payload* input, PreparedState* state);
typedef uint8_t (*kx_kind_fn)(void);                    /* get_input_type, get_output_type */
typedef void (*kx_required_plugins_fn)(FfiVec* result); /* FfiVec of FfiStringPair (name, version) */

/* ---------------------------------------------------------------------------------- */
/* Layout checks                                                                       */
/* ---------------------------------------------------------------------------------- */

KESTRIX_FFI_STATIC_ASSERT(sizeof(void*) == 8, "64-bit targets only");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiTypeIdentity) == 24, "FfiTypeIdentity size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiTypeIdentity, key) == 8, "FfiTypeIdentity.key");

KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiVec) == 32 && KESTRIX_FFI_ALIGNOF(FfiVec) == 8, "FfiVec size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiVec, data) == 0, "FfiVec.data");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiVec, length) == 8, "FfiVec.length");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiVec, capacity) == 16, "FfiVec.capacity");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiVec, table) == 24, "FfiVec.table");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiString) == 32, "FfiString size");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiVecTable) == 6 * 8, "vector table: six words");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiVecTable, type_identity) == 16, "vector table slot 2");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiVecTable, destroy) == 24, "vector table slot 3");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiVecTable, shrink_to_fit) == 40, "vector table slot 5");

KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiArc) == 16, "FfiArc size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiArc, table) == 8, "FfiArc.table");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiArcTable) == 9 * 8, "shared-pointer table: nine words");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiArcTable, destroy) == 24, "shared-pointer table slot 3");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiArcTable, clone) == 32, "shared-pointer table slot 4");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiArcTable, take_value) == 48, "shared-pointer table slot 6");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiArcTable, weak_count) == 64, "shared-pointer table slot 8");

KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiBox) == 16, "FfiBox size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiBox, table) == 8, "FfiBox.table");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiBoxTable) == 4 * 8, "box table: four words");

KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiOptionU64) == 16, "optional word size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiOptionU64, value) == 8, "optional word value");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiOptionVec) == 40, "optional vector size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiOptionVec, value) == 8, "optional vector value");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiStringPair) == 64, "string pair size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiStringPair, second) == 32, "string pair second");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiResultAddress) == 40, "address result size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiResultAddress, u) == 8, "address result payload");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiResultArcBytes) == 40, "take-value result size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiResultArcBytes, u) == 8, "take-value result payload");

KESTRIX_FFI_STATIC_ASSERT(sizeof(Tensor) == 96 && KESTRIX_FFI_ALIGNOF(Tensor) == 8, "Tensor size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Tensor, buffer) == 0, "Tensor.buffer");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Tensor, offset) == 16, "Tensor.offset");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Tensor, shape) == 24, "Tensor.shape");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Tensor, strides) == 56, "Tensor.strides");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Tensor, dtype) == 88, "Tensor.dtype");

KESTRIX_FFI_STATIC_ASSERT(sizeof(Image) == 104, "Image size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Image, color_space) == 96, "Image.color_space");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Image, chw) == 97, "Image.chw");

KESTRIX_FFI_STATIC_ASSERT(sizeof(Audio) == 104, "Audio size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Audio, sample_rate) == 96, "Audio.sample_rate");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Audio, channel_layout) == 100, "Audio.channel_layout");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Audio, interleaved) == 101, "Audio.interleaved");

KESTRIX_FFI_STATIC_ASSERT(sizeof(PayloadWithArgs) == 80, "WithArgs size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadWithArgs, args) == 16, "WithArgs.args");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadWithArgs, kwargs) == 48, "WithArgs.kwargs");

KESTRIX_FFI_STATIC_ASSERT(sizeof(Payload) == 112 && KESTRIX_FFI_ALIGNOF(Payload) == 8, "Payload size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(Payload, u) == 8, "Payload contents at 8");

KESTRIX_FFI_STATIC_ASSERT(sizeof(ValueTypeDesc) == 56 && KESTRIX_FFI_ALIGNOF(ValueTypeDesc) == 8,
                          "ValueTypeDesc size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ValueTypeDesc, u) == 8, "ValueTypeDesc contents at 8");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ValueTypeDesc, u.single.kinds) == 8, "ValueTypeDesc.kinds");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ValueTypeDesc, u.single.shape) == 16, "ValueTypeDesc.shape tag");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ValueTypeDesc, u.single.shape.value) == 24, "ValueTypeDesc.shape vector");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ValueTypeDesc, u.composite) == 8, "ValueTypeDesc.composite");

KESTRIX_FFI_STATIC_ASSERT(sizeof(PayloadMeta) == 40 && KESTRIX_FFI_ALIGNOF(PayloadMeta) == 8,
                          "PayloadMeta size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadMeta, u.dtype) == 8, "PayloadMeta.dtype");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadMeta, u.image.color_space) == 9, "PayloadMeta.color_space");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadMeta, u.image.chw) == 10, "PayloadMeta.chw");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadMeta, u.audio.sample_rate) == 12, "PayloadMeta.sample_rate");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadMeta, u.audio.interleaved) == 16, "PayloadMeta.interleaved");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadMeta, u.audio.channel_layout) == 17, "PayloadMeta.channel_layout");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadMeta, u.composite) == 8, "PayloadMeta.composite");

KESTRIX_FFI_STATIC_ASSERT(sizeof(PayloadDescriptor) == 96, "PayloadDescriptor size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PayloadDescriptor, meta) == 56, "PayloadDescriptor.meta");

KESTRIX_FFI_STATIC_ASSERT(sizeof(ActionArgs) == 64, "ActionArgs size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ActionArgs, kwargs) == 32, "ActionArgs.kwargs");

KESTRIX_FFI_STATIC_ASSERT(sizeof(PluginShared) == 16, "PluginShared size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PluginShared, release) == 8, "PluginShared.release");
KESTRIX_FFI_STATIC_ASSERT(sizeof(PluginHandle) == 24, "PluginHandle size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PluginHandle, symbol_callback) == 16, "PluginHandle.symbol_callback");
KESTRIX_FFI_STATIC_ASSERT(sizeof(FfiOptionPluginHandle) == 32, "optional plugin handle size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(FfiOptionPluginHandle, value) == 8, "optional plugin handle value");

KESTRIX_FFI_STATIC_ASSERT(sizeof(PreparedState) == 216, "PreparedState size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(PreparedState, action_state) == 32, "PreparedState.action_state");

KESTRIX_FFI_STATIC_ASSERT(sizeof(ShapecheckResult) == 280, "ShapecheckResult size");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ShapecheckResult, u.invalid) == 8, "ShapecheckResult.invalid");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ShapecheckResult, u.deferred.output) == 8, "ShapecheckResult.output");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ShapecheckResult, u.deferred.reasons) == 64, "ShapecheckResult.reasons");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ShapecheckResult, u.ready.contract) == 8, "ShapecheckResult.contract");
KESTRIX_FFI_STATIC_ASSERT(offsetof(ShapecheckResult, u.ready.state) == 64, "ShapecheckResult.state");

#ifdef __cplusplus
} /* extern "C" */
} /* namespace kestrix::ffi */
#endif

#endif /* KESTRIX_FFI_H */
