// Encoding and checking of what goes over the wire: descriptors, CBW/CSW, SCSI answers.
//
// Pure functions over byte buffers, so every rule about untrusted device answers
// sits in one place and can be fuzzed without a controller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usbh {

inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ---- Standard requests and descriptors ----

inline constexpr uint8_t kReqGetDescriptor = 0x06;
inline constexpr uint8_t kReqSetAddress = 0x05;
inline constexpr uint8_t kReqSetConfiguration = 0x09;
inline constexpr uint8_t kReqClearFeature = 0x01;
inline constexpr uint8_t kDescDevice = 1;
inline constexpr uint8_t kDescConfiguration = 2;
inline constexpr uint8_t kDescInterface = 4;
inline constexpr uint8_t kDescEndpoint = 5;
inline constexpr uint16_t kFeatureEndpointHalt = 0;

// Mass-storage class requests.
inline constexpr uint8_t kReqBomsReset = 0xFF;
inline constexpr uint8_t kReqGetMaxLun = 0xFE;

struct SetupPacket {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};
void encode_setup(const SetupPacket& s, uint8_t out[8]);

struct DeviceDescriptor {
    uint8_t max_packet0;
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t num_configurations;
};
// The first 8 bytes are enough for max_packet0; vendor, product and the
// configuration count need all 18. False when the answer is not a device descriptor.
bool parse_device_descriptor_head(const uint8_t* p, size_t n, uint8_t& max_packet0);
bool parse_device_descriptor(const uint8_t* p, size_t n, DeviceDescriptor& out);

// The configuration descriptor's own 9 bytes: wTotalLength and bConfigurationValue.
bool parse_config_head(const uint8_t* p, size_t n, uint16_t& total_length, uint8_t& config_value);

struct MscInterface {
    uint8_t interface_number;
    uint8_t bulk_in_ep;   // endpoint number, no direction bit
    uint8_t bulk_out_ep;
    uint16_t bulk_in_mps;
    uint16_t bulk_out_mps;
};
// Walks a configuration (n bytes of it) for the first bulk-only SCSI interface
// (class 0x08, subclass 0x06, protocol 0x50) with one bulk IN and one bulk OUT.
bool find_msc_interface(const uint8_t* p, size_t n, MscInterface& out);

// ---- Bulk-only transport ----

inline constexpr uint32_t kCbwSignature = 0x43425355;
inline constexpr uint32_t kCswSignature = 0x53425355;
inline constexpr size_t kCbwSize = 31;
inline constexpr size_t kCswSize = 13;

struct Cbw {
    uint32_t tag;
    uint32_t data_length;
    bool data_in;
    uint8_t lun;
    uint8_t cb_length;  // 1..16
    uint8_t cb[16];
};
void encode_cbw(const Cbw& cbw, uint8_t out[kCbwSize]);

enum class CswCheck : uint8_t { kValid, kBadLength, kBadSignature, kBadTag, kBadStatus };
inline constexpr uint8_t kCswPassed = 0;
inline constexpr uint8_t kCswFailed = 1;
inline constexpr uint8_t kCswPhaseError = 2;

struct Csw {
    uint8_t status;
    uint32_t residue;  // capped at the length the CBW asked for
};
// Checks n received bytes against the CBW they answer. A valid CSW may still carry
// status kCswPhaseError, which the caller answers with reset recovery.
CswCheck check_csw(const uint8_t* p, size_t n, uint32_t tag, uint32_t requested, Csw& out);

// ---- SCSI ----

inline constexpr uint8_t kScsiTestUnitReady = 0x00;
inline constexpr uint8_t kScsiRequestSense = 0x03;
inline constexpr uint8_t kScsiInquiry = 0x12;
inline constexpr uint8_t kScsiReadCapacity10 = 0x25;
inline constexpr uint8_t kScsiRead10 = 0x28;
inline constexpr uint8_t kScsiWrite10 = 0x2A;

inline constexpr size_t kInquirySize = 36;
inline constexpr size_t kSenseSize = 18;
inline constexpr size_t kCapacitySize = 8;

inline constexpr uint8_t kSenseNoSense = 0x0;
inline constexpr uint8_t kSenseNotReady = 0x2;
inline constexpr uint8_t kSenseMediumError = 0x3;
inline constexpr uint8_t kSenseIllegalRequest = 0x5;
inline constexpr uint8_t kSenseUnitAttention = 0x6;
inline constexpr uint8_t kSenseAbortedCommand = 0xB;

// Builds a command block; returns its length.
uint8_t encode_test_unit_ready(uint8_t cb[16]);
uint8_t encode_request_sense(uint8_t cb[16]);
uint8_t encode_inquiry(uint8_t cb[16]);
uint8_t encode_read_capacity10(uint8_t cb[16]);
uint8_t encode_rw10(uint8_t cb[16], bool write, uint32_t lba, uint16_t blocks);

struct Sense {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
};
// Fixed (0x70/0x71) and descriptor (0x72/0x73) formats.
bool parse_sense(const uint8_t* p, size_t n, Sense& out);

struct Capacity {
    uint32_t block_count;
    uint32_t block_size;
};
// READ CAPACITY(10). False unless the blocks are 512 bytes and the count fits 32 bits.
bool parse_capacity(const uint8_t* p, size_t n, Capacity& out);

}  // namespace usbh
