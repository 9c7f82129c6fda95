// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// One zone of the Ulvo network: the record data of every name under it.
///
/// Records are keyed by "<relative owner name>,<TYPE>" ("www,A", ".,TLSA" for
/// the zone's own name) and hold the record-data text ("ttl,part,part...").
/// Readers use one call, answered by the fallback so that its selector is
/// fixed by the wire format rather than by a function name:
///   d1a07053  records()  -> (string[] keys, bytes[] datas)
/// The registry looks single records up through `recordOf`.
contract UlvoZone {
    bytes4 private constant RECORDS = 0xd1a07053;

    address public owner;
    string public name;

    string[] private keys;
    bytes[] private datas;
    // key hash -> position in keys/datas plus one (0 = absent)
    mapping(bytes32 => uint256) private slot;

    event RecordSet(string key, bytes data);
    event RecordRemoved(string key);
    event OwnerChanged(address owner);

    error NotOwner();
    error UnknownCall(bytes4 selector);

    constructor(string memory zoneName, address zoneOwner) {
        name = zoneName;
        owner = zoneOwner;
    }

    modifier onlyOwner() {
        if (msg.sender != owner) revert NotOwner();
        _;
    }

    function transferOwnership(address next) external onlyOwner {
        owner = next;
        emit OwnerChanged(next);
    }

    /// Adds or replaces the record under `key`.
    function setRecord(string calldata key, bytes calldata data) external onlyOwner {
        bytes32 h = keccak256(bytes(key));
        uint256 s = slot[h];
        if (s == 0) {
            keys.push(key);
            datas.push(data);
            slot[h] = keys.length;
        } else {
            datas[s - 1] = data;
        }
        emit RecordSet(key, data);
    }

    /// Removes the record under `key`; the last record takes its place.
    function removeRecord(string calldata key) external onlyOwner {
        bytes32 h = keccak256(bytes(key));
        uint256 s = slot[h];
        if (s == 0) return;
        uint256 last = keys.length;
        if (s != last) {
            keys[s - 1] = keys[last - 1];
            datas[s - 1] = datas[last - 1];
            slot[keccak256(bytes(keys[s - 1]))] = s;
        }
        keys.pop();
        datas.pop();
        delete slot[h];
        emit RecordRemoved(key);
    }

    /// The record under `key`, and whether there is one.
    function recordOf(string calldata key) external view returns (bytes memory data, bool found) {
        uint256 s = slot[keccak256(bytes(key))];
        if (s == 0) return ("", false);
        return (datas[s - 1], true);
    }

    fallback(bytes calldata input) external returns (bytes memory) {
        if (input.length >= 4 && bytes4(input[:4]) == RECORDS) {
            return abi.encode(keys, datas);
        }
        revert UnknownCall(input.length >= 4 ? bytes4(input[:4]) : bytes4(0));
    }
}
