// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

import "./UlvoZone.sol";

/// The registry of the Ulvo network: the list of zones with their zone
/// contracts and leases, and the resolution of a full name to its record.
///
/// Readers use three calls, answered by the fallback so that their selectors
/// are fixed by the wire format rather than by function names:
///   9061b923  resolve(string fullName, string type) -> (bytes data, address zone, bool found)
///   c5341e15  zones()                                -> (string[] zones, address[] zoneContracts)
///   2af56ca7  lease(string zone)                     -> (uint256 first, uint256 second)
/// Writes are ordinary functions open to the registry owner only.
contract UlvoRegistry {
    bytes4 private constant RESOLVE = 0x9061b923;
    bytes4 private constant ZONES = 0xc5341e15;
    bytes4 private constant LEASE = 0x2af56ca7;

    struct Lease {
        uint64 first;
        uint64 second;
    }

    address public owner;

    string[] private zoneNames;
    address[] private zoneContracts;
    // zone name hash -> position in zoneNames/zoneContracts plus one
    mapping(bytes32 => uint256) private zoneSlot;
    mapping(bytes32 => Lease) private leases;

    event ZoneSet(string zone, address zoneContract);
    event LeaseSet(string zone, uint64 first, uint64 second);
    event OwnerChanged(address owner);

    error NotOwner();
    error UnknownCall(bytes4 selector);

    constructor() {
        owner = msg.sender;
    }

    modifier onlyOwner() {
        if (msg.sender != owner) revert NotOwner();
        _;
    }

    function transferOwnership(address next) external onlyOwner {
        owner = next;
        emit OwnerChanged(next);
    }

    /// Adds a zone, or points an existing one at another zone contract.
    function setZone(string calldata zone, address zoneContract) external onlyOwner {
        bytes32 h = keccak256(bytes(zone));
        uint256 s = zoneSlot[h];
        if (s == 0) {
            zoneNames.push(zone);
            zoneContracts.push(zoneContract);
            zoneSlot[h] = zoneNames.length;
        } else {
            zoneContracts[s - 1] = zoneContract;
        }
        emit ZoneSet(zone, zoneContract);
    }

    /// Sets the two lease deadlines (Unix seconds, 0 = no limit) of a zone.
    function setLease(string calldata zone, uint64 first, uint64 second) external onlyOwner {
        leases[keccak256(bytes(zone))] = Lease(first, second);
        emit LeaseSet(zone, first, second);
    }

    fallback(bytes calldata input) external returns (bytes memory) {
        bytes4 sel = input.length >= 4 ? bytes4(input[:4]) : bytes4(0);
        if (sel == RESOLVE) {
            (string memory fullName, string memory rtype) = abi.decode(input[4:], (string, string));
            (bytes memory data, address zone, bool found) = resolve(fullName, rtype);
            return abi.encode(data, zone, found);
        }
        if (sel == ZONES) {
            return abi.encode(zoneNames, zoneContracts);
        }
        if (sel == LEASE) {
            string memory zone = abi.decode(input[4:], (string));
            Lease memory l = leases[keccak256(bytes(zone))];
            return abi.encode(uint256(l.first), uint256(l.second));
        }
        revert UnknownCall(sel);
    }

    /// Finds the longest registered zone that `fullName` lies in and asks its
    /// contract for "<relative name>,<type>" ("." for the zone's own name).
    function resolve(string memory fullName, string memory rtype)
        internal
        view
        returns (bytes memory data, address zone, bool found)
    {
        bytes memory n = bytes(fullName);
        uint256 best = type(uint256).max;
        uint256 bestLen = 0;
        for (uint256 i = 0; i < zoneNames.length; i++) {
            bytes memory z = bytes(zoneNames[i]);
            if (z.length > bestLen && inZone(n, z)) {
                best = i;
                bestLen = z.length;
            }
        }
        if (best == type(uint256).max) return ("", address(0), false);
        zone = zoneContracts[best];
        bytes memory rel = n.length == bestLen ? bytes(".") : slice(n, 0, n.length - bestLen - 1);
        (data, found) = UlvoZone(zone).recordOf(string(abi.encodePacked(rel, ",", rtype)));
        if (!found) data = "";
    }

    /// Whether name equals zone or ends with "." + zone.
    function inZone(bytes memory name, bytes memory zone) private pure returns (bool) {
        if (name.length < zone.length) return false;
        uint256 start = name.length - zone.length;
        if (start != 0 && (start < 2 || name[start - 1] != ".")) return false;
        for (uint256 i = 0; i < zone.length; i++) {
            if (name[start + i] != zone[i]) return false;
        }
        return true;
    }

    function slice(bytes memory b, uint256 from, uint256 len) private pure returns (bytes memory out) {
        out = new bytes(len);
        for (uint256 i = 0; i < len; i++) out[i] = b[from + i];
    }
}
